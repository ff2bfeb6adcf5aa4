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
# The last output folder: a killed run's marked folder without a pointer file, a live run's,
# and a finished track and a folder of the user's, which are never touched.
mkdir -p "$t/last/.stemcrd-killed/in" "$t/last/.stemcrd-running" "$t/last/Takes" "$t/home/.config/app.stemcard.desktop"
echo 2147483648 > "$t/last/.stemcrd-killed/.lock"
echo $$ > "$t/last/.stemcrd-running/.lock"
echo track > "$t/last/Kick.wav"
# A run killed while it moved its finished tracks there: the one still in its folder is moved.
mkdir -p "$t/last/.stemcrd-renaming"
echo 2147483648 > "$t/last/.stemcrd-renaming/.lock"
printf snare > "$t/last/.stemcrd-renaming/TRACK-02.wav"
printf '{"renames":[{"from":"TRACK-01.wav","to":"Kick.wav","bytes":6},{"from":"TRACK-02.wav","to":"Snare.wav","bytes":5}]}' \
  > "$t/last/.stemcrd-renaming/.renames"
# One whose track cannot be moved (its final name is too long): the folder stays, and so
# does its pointer, for a later start.
long=$(printf '%0300d' 0)
mkdir -p "$t/last/.stemcrd-stuck"
echo 2147483648 > "$t/last/.stemcrd-stuck/.lock"
printf kick > "$t/last/.stemcrd-stuck/TRACK-01.wav"
printf '{"renames":[{"from":"TRACK-01.wav","to":"%s.wav","bytes":4}]}' "$long" > "$t/last/.stemcrd-stuck/.renames"
printf '%s\n' "$t/last/.stemcrd-stuck" > "$t/tmp/stemcrd-ptr-stuck"
printf '{"output_directory":"%s"}' "$t/last" > "$t/home/.config/app.stemcard.desktop/settings.json"
TMPDIR="$t/tmp" HOME="$t/home" XDG_CONFIG_HOME="$t/home/.config" "$invoke" get_wav_dir_size "{\"dir\":\"$t/out\"}" >/dev/null
fail=0
[ -e "$t/tmp/stemcrd-dead" ] && { echo "dead scratch folder kept"; fail=1; }
[ -e "$t/tmp/stemcrd-live/.lock" ] || { echo "live scratch folder removed"; fail=1; }
[ -e "$t/out/.stemcrd-gone" ] && { echo "dead destination scratch kept"; fail=1; }
[ -e "$t/tmp/stemcrd-ptr-gone" ] && { echo "pointer file kept"; fail=1; }
[ -e "$t/last/.stemcrd-killed" ] && { echo "killed run's folder in the last output folder kept"; fail=1; }
[ -e "$t/last/.stemcrd-running/.lock" ] || { echo "live run's folder removed"; fail=1; }
[ -d "$t/last/Takes" ] || { echo "a folder of the user's removed"; fail=1; }
[ -e "$t/last/Kick.wav" ] || { echo "finished track removed"; fail=1; }
[ -e "$t/last/.stemcrd-renaming" ] && { echo "interrupted run's folder kept"; fail=1; }
[ "$(cat "$t/last/Snare.wav" 2>/dev/null)" = snare ] || { echo "finished track of an interrupted run lost"; fail=1; }
[ "$(cat "$t/last/Kick.wav")" = track ] || { echo "track replaced"; fail=1; }
[ "$(cat "$t/last/.stemcrd-stuck/TRACK-01.wav" 2>/dev/null)" = kick ] || { echo "track that could not be moved lost"; fail=1; }
[ -e "$t/tmp/stemcrd-ptr-stuck" ] || { echo "pointer of a kept folder removed"; fail=1; }
exit $fail
