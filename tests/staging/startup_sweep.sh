#!/bin/sh
# Start-up sweep through the headless runner: the program's real start-up steps run
# against a private temporary folder holding scratch folders of dead and live owners.
set -eu
invoke="$1"
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
mkdir -p "$t/tmp/stemcrd-dead/in" "$t/tmp/stemcrd-live" "$t/home" "$t/out/.stemcrd-gone"
echo 2147483648 > "$t/tmp/stemcrd-dead/.lock"
echo $$ > "$t/tmp/stemcrd-live/.lock"
printf '%s\n' "$t/out/.stemcrd-gone" > "$t/tmp/stemcrd-ptr-gone"
TMPDIR="$t/tmp" HOME="$t/home" XDG_CONFIG_HOME="$t/home/.config" "$invoke" get_wav_dir_size "{\"dir\":\"$t/out\"}" >/dev/null
fail=0
[ -e "$t/tmp/stemcrd-dead" ] && { echo "dead scratch folder kept"; fail=1; }
[ -e "$t/tmp/stemcrd-live/.lock" ] || { echo "live scratch folder removed"; fail=1; }
[ -e "$t/out/.stemcrd-gone" ] && { echo "dead destination scratch kept"; fail=1; }
[ -e "$t/tmp/stemcrd-ptr-gone" ] && { echo "pointer file kept"; fail=1; }
exit $fail
