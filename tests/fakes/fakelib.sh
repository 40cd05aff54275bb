# Shared by the host-tool fakes (uci, systemctl, the Docker init script).
# Their state lives under the directory named by BK_FAKE_STATE:
#   calls        one line per call: the program's name and its arguments,
#                separated by tabs
#   fail         optional; one shell pattern per line, matched against the
#                call written as "NAME ARG ARG..."; a match exits with status 1
#                before anything changes ("uci add_list *" fails every add)
#   block        optional; patterns as for fail: a matching call waits, after
#                it is recorded, for as long as this file exists (60 s at most,
#                so that a failed test leaves no process behind for long)
# Test code only: the fakes trust their arguments and state directory.

# Each fake adds /usr/bin and /bin to PATH before sourcing this file: the
# caller's PATH may hold only the fakes.
: "${BK_FAKE_STATE:?BK_FAKE_STATE names the fakes state directory}"
state=$BK_FAKE_STATE
mkdir -p "$state"

# fake_call NAME ARGS...: records the call, then applies the fail patterns.
fake_call() {
  _name=$1
  shift
  _line=$_name
  _rec=$_name
  for _a in "$@"; do
    _line="$_line $_a"
    _rec="$_rec	$_a"
  done
  printf '%s\n' "$_rec" >> "$state/calls"
  if [ -f "$state/block" ] && fake_matches "$state/block" "$_line"; then
    _n=0
    while [ -f "$state/block" ] && [ $_n -lt 1200 ]; do
      sleep 0.05
      _n=$((_n + 1))
    done
  fi
  if [ -f "$state/fail" ] && fake_matches "$state/fail" "$_line"; then
    echo "$_name: injected failure" >&2
    exit 1
  fi
}

fake_matches() {
  while IFS= read -r _pat || [ -n "$_pat" ]; do
    [ -n "$_pat" ] || continue
    # shellcheck disable=SC2254
    case "$2" in $_pat) return 0 ;; esac
  done < "$1"
  return 1
}
