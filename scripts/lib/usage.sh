# shellcheck shell=bash
# Sourced by the scripts, whose --help text is their opening comment.
#   usage   prints the running script's comment from its second line up to
#           its "set -e..." line, without the comment signs
# Source it after changing to the top folder, as "$0" is read from there.
usage() { sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; }
