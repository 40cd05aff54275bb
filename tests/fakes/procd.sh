# Stand-in for OpenWrt's /lib/functions/procd.sh, sourced by a test before an
# init script: each call is written to $BK_FAKE_STATE/procd, one line per
# value ("set TYPE<TAB>VALUE", "append TYPE<TAB>VALUE", "open_instance",
# "close_instance", "reload_trigger CONFIG...").
# Test code only.
: "${BK_FAKE_STATE:?BK_FAKE_STATE names the fakes state directory}"

_procd_record() {
	_verb=$1
	_type=$2
	shift 2
	for _v in "$@"; do
		printf '%s %s\t%s\n' "$_verb" "$_type" "$_v" >> "$BK_FAKE_STATE/procd"
	done
}
procd_open_instance() { echo "open_instance" >> "$BK_FAKE_STATE/procd"; }
procd_close_instance() { echo "close_instance" >> "$BK_FAKE_STATE/procd"; }
procd_set_param() { _procd_record set "$@"; }
procd_append_param() { _procd_record append "$@"; }
procd_add_reload_trigger() { echo "reload_trigger $*" >> "$BK_FAKE_STATE/procd"; }
