# shellcheck shell=bash
# Sourced by the scripts, whose --help text is their opening comment.
#   usage   prints the running script's comment from its second line up to
#           its "set -e..." line, without the comment signs
# Source it right after changing to the top folder: the script's own path is
# taken then, from the folder it was started in (cd's OLDPWD) when it was
# started by a relative path (./test from scripts/, scripts/test from the top).
case "$0" in
  /*) zpx_usage_script=$0 ;;
  *) zpx_usage_script=${OLDPWD:-.}/$0 ;;
esac
usage() { sed -n '2,/^set -e/p' "$zpx_usage_script" | sed '$d; s/^# \{0,1\}//'; }
