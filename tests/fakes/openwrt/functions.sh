# Stand-in for OpenWrt's /lib/functions.sh inside a test device root: the
# parts package scripts call, following base-files' logic.
#   default_postinst  the package's own postinst-pkg (opkg), then for every
#                     /etc/init.d/* in the package's file list: on the device
#                     (IPKG_INSTROOT empty) enable unless upgrading, then
#                     start when enabled; in an image build only enable
#   default_prerm     the package's own prerm-pkg (opkg), then for every init
#                     script: disable unless upgrading, then stop
# The file list is /lib/apk/packages/NAME.list (apk) or
# /usr/lib/opkg/info/NAME.list (opkg). Test code only.

add_group_and_user() {
	:
}

# _pkg_filelist NAME: the package's file list.
_pkg_filelist() {
	if [ -f "${root}/lib/apk/packages/$1.list" ]; then
		echo "${root}/lib/apk/packages/$1.list"
	else
		echo "${root}/usr/lib/opkg/info/$1.list"
	fi
}

default_postinst() {
	local root="${IPKG_INSTROOT}"
	[ -n "$pkgname" ] || local pkgname="$(basename "${1%.*}")"
	local filelist="$(_pkg_filelist "$pkgname")"
	local ret=0

	if [ -f "$root/usr/lib/opkg/info/${pkgname}.postinst-pkg" ]; then
		( . "$root/usr/lib/opkg/info/${pkgname}.postinst-pkg" )
		ret=$?
	fi

	if [ -z "$root" ]; then
		rm -f /tmp/luci-indexcache
	fi

	local i
	for i in $(grep -s "^/etc/init.d/" "$filelist"); do
		if [ -n "$root" ]; then
			/bin/sh "$root/etc/rc.common" "$root$i" enable
		else
			if [ "$PKG_UPGRADE" != "1" ]; then
				"$i" enable
			fi
			"$i" enabled && "$i" start
		fi
	done
	return $ret
}

default_prerm() {
	local root="${IPKG_INSTROOT}"
	[ -n "$pkgname" ] || local pkgname="$(basename "${1%.*}")"
	local filelist="$(_pkg_filelist "$pkgname")"
	local ret=0

	if [ -f "$root/usr/lib/opkg/info/${pkgname}.prerm-pkg" ]; then
		( . "$root/usr/lib/opkg/info/${pkgname}.prerm-pkg" )
		ret=$?
	fi

	local i
	for i in $(grep -s "^/etc/init.d/" "$filelist"); do
		if [ -n "$root" ]; then
			/bin/sh "$root/etc/rc.common" "$root$i" disable
		else
			if [ "$PKG_UPGRADE" != "1" ]; then
				"$i" disable
			fi
			"$i" stop
		fi
	done
	return $ret
}
