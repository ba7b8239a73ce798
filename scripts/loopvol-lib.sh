# shellcheck shell=sh
# The one way the demo and the bench scripts make and remove their throw-away volume:
# sourced after `set -eu` from the repository's root (the scripts cd there first). The
# volume itself is made and removed by scripts/loopvol.sh; this adds the work folder, the
# drive letter and the clean-up that runs whichever way the script ends (a failure, Ctrl-C).
#
#   loopvol_begin PREFIX      WORK=/tmp/PREFIX.XXXXXX, removed at the exit with the volume
#   loopvol_create FS SIZE_MIB [options of loopvol.sh create]
#                             makes the volume: IMAGE, DEV and MNT name it
#   loopvol_map_drive LETTER  the volume is drive LETTER: in the throw-away config dir
#                             $WORK/config (exported as QUORVANE_CONFIG_DIR)
#   loopvol_destroy           unmounts, detaches and deletes the volume now
#   LOOPVOL_AT_EXIT=FUNCTION  a clean-up of the script's own, run at the exit before the
#                             work folder is removed
#
# One volume at a time: a second loopvol_create follows a loopvol_destroy.

loopvol_cleanup() {
    status=$?
    trap - EXIT INT TERM
    if [ -n "${MNT:-}" ]; then
        ./scripts/loopvol.sh destroy "$MNT" || true
    fi
    "${LOOPVOL_AT_EXIT:-true}" || true
    rm -rf "$WORK"
    exit "$status"
}

# shellcheck disable=SC2034
loopvol_begin() {
    WORK="$(mktemp -d "/tmp/$1.XXXXXX")"
    IMAGE="" DEV="" MNT=""
    trap loopvol_cleanup EXIT
    trap 'exit 130' INT TERM
}

# IMAGE, DEV and MNT are for the script that sources this.
# shellcheck disable=SC2034
loopvol_create() {
    # "IMAGE DEVICE MOUNTPOINT"; an assignment keeps the exit status, so set -e stops here.
    loopvol_made="$(./scripts/loopvol.sh create "$@")"
    # shellcheck disable=SC2086
    set -- $loopvol_made
    IMAGE="$1" DEV="$2" MNT="$3"
}

loopvol_map_drive() {
    export QUORVANE_CONFIG_DIR="$WORK/config"
    mkdir -p "$QUORVANE_CONFIG_DIR/dosdevices"
    ln -sfn "$MNT" "$QUORVANE_CONFIG_DIR/dosdevices/$1:"
}

# shellcheck disable=SC2034
loopvol_destroy() {
    ./scripts/loopvol.sh destroy "$MNT"
    IMAGE="" DEV="" MNT=""
}
