#!/bin/sh
# Runs the ImportNetns tests inside a network and mount namespace of their
# own: loopback up, a "public" address from 203.0.113.0/24 on it, a hosts file
# naming it (the code host's, the archive service's and the post mirror's real
# names included), and a test CA bind-mounted over the system CA bundle, for
# this namespace only. Nothing here can reach any address outside the
# namespace.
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
  trap "umount /etc/hosts 2>/dev/null; umount /etc/ssl/certs/ca-certificates.crt 2>/dev/null; rm -rf $dir" EXIT
  names="files.example.test img.example.test raw.githubusercontent.com codeload.github.com api.fxtwitter.com"
  printf "127.0.0.1 localhost\n::1 localhost\n203.0.113.10 $names\n127.0.0.1 lan.example.test\n" > "$dir/hosts"
  mount --bind "$dir/hosts" /etc/hosts
  # A CA made for this run only, and a server certificate for every name.
  san=$(for n in $names; do printf "DNS:%s," "$n"; done)IP:203.0.113.10
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=NoteWisp test CA" \
    -keyout "$dir/ca.key" -out "$dir/ca.crt" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=files.example.test" \
    -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  printf "subjectAltName=%s\n" "$san" > "$dir/ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" -CAcreateserial \
    -days 1 -extfile "$dir/ext" -out "$dir/server.crt" 2>/dev/null
  mount --bind "$dir/ca.crt" /etc/ssl/certs/ca-certificates.crt
  NW_NETNS=1 NW_PEER_HOST=203.0.113.10 NW_TEST_TLS_CERT="$dir/server.crt" NW_TEST_TLS_KEY="$dir/server.key" \
    "$0" --gtest_filter="ImportNetns.*"
' "$tests"
