#!/bin/sh
# Runs COMMAND in a mount namespace of its own from which no mount propagates
# to another, and tells it so with ZPX_MOUNT_NAMESPACE=private in its
# environment. The kernel drops the namespace, and every mount made in it,
# with the last process in it, however they end. Where no namespace can be
# made (no privilege for it), COMMAND runs all the same, and
# ZPX_MOUNT_NAMESPACE says why there is none.
#
#   private_mount_namespace.sh COMMAND [ARGUMENT...]
#
# For test programs that run under an emulator: qemu-user runs threads of its
# own, and a process with several threads cannot move into a namespace of
# its own; this script's processes, native and single-threaded, can.
# Uses util-linux's unshare, nsenter and mount.
#
# Options: --help  this text
# Exit status: COMMAND's; 2 a usage error; 126 or 127 COMMAND could not be
# run.
set -u

usage() { sed -n '2,/^set -u$/p' "$0" | sed '$d; s/^# \{0,1\}//'; }

case "${1-}" in
  -h | --help) usage; exit 0 ;;
  '') usage >&2; exit 2 ;;
esac

if ! why=$(unshare --mount --propagation unchanged true 2>&1); then
  ZPX_MOUNT_NAMESPACE="cannot make a mount namespace: ${why:-unshare failed}"
  export ZPX_MOUNT_NAMESPACE
  exec "$@"
fi
# The new namespace's mounts are made private from its root folder down. In a
# chroot the root folder is no mount; nsenter enters the namespace at its
# real root, from where they are made private.
# shellcheck disable=SC2016 # expanded by the inner shell
exec unshare --mount --propagation unchanged -- sh -c '
  if why=$(mount --make-rprivate / 2>&1) ||
    why=$(nsenter --mount=/proc/self/ns/mnt -- mount --make-rprivate / 2>&1); then
    ZPX_MOUNT_NAMESPACE=private
  else
    ZPX_MOUNT_NAMESPACE="cannot make the mounts of a new mount namespace private: $why"
  fi
  export ZPX_MOUNT_NAMESPACE
  exec "$@"' sh "$@"
