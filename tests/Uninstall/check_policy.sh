#!/bin/sh
# check_policy.sh POLICY ACTION HELPER MESSAGE: the built polkit action is valid against
# polkit's own DTD, is the one action of its file (named after it), asks for an
# administrator in every kind of session, shows MESSAGE and starts exactly HELPER.
set -u
policy=$1 action=$2 helper=$3 message=$4
dtd=/usr/share/polkit-1/policyconfig-1.dtd
if ! command -v xmllint >/dev/null || [ ! -r "$dtd" ]; then
  echo "needs xmllint and $dtd (scripts/install-deps.sh)"
  exit 77
fi
xmllint --noout --nonet --dtdvalid "$dtd" "$policy" || exit 1

fail=0
expect() {
  got=$(xmllint --nonet --xpath "string($1)" "$policy")
  if [ "$got" != "$2" ]; then
    echo "$1: \"$got\", expected \"$2\""
    fail=1
  fi
}
[ "$(basename "$policy")" = "$action.policy" ] || { echo "file name $(basename "$policy")"; fail=1; }
expect "count(/policyconfig/action)" 1
expect "/policyconfig/action/@id" "$action"
expect "/policyconfig/action/message" "$message"
for kind in allow_any allow_inactive allow_active; do
  expect "/policyconfig/action/defaults/$kind" auth_admin
done
expect "/policyconfig/action/annotate[@key='org.freedesktop.policykit.exec.path']" "$helper"
exit $fail
