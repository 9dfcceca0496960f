#!/bin/sh
# Runs the ImportNetns tests inside a network and mount namespace of their
# own: loopback up, two "public" addresses from 203.0.113.0/24 on it, and a
# hosts file naming them, bind-mounted over /etc/hosts for this namespace
# only. Nothing here can reach any address outside the namespace.
tests="$1"
if ! unshare --net --mount true 2>/dev/null; then
  echo "unshare --net --mount is not permitted here: the namespace import tests are skipped"
  exit 77
fi
exec unshare --net --mount sh -c '
  set -e
  mount --make-rprivate /
  ip link set lo up
  ip addr add 203.0.113.10/32 dev lo
  dir=$(mktemp -d)
  trap "umount /etc/hosts 2>/dev/null; rm -rf $dir" EXIT
  printf "127.0.0.1 localhost\n::1 localhost\n203.0.113.10 files.example.test img.example.test\n127.0.0.1 lan.example.test\n" > "$dir/hosts"
  mount --bind "$dir/hosts" /etc/hosts
  NW_NETNS=1 NW_PEER_HOST=203.0.113.10 "$0" --gtest_filter="ImportNetns.*"
' "$tests"
