#!/bin/sh
# Makes the update trust of the end-to-end test build in folder $1: a minisign key pair without
# a password (key.pub, key.sec), a test CA (ca.pem, ca.key) and a certificate for 127.0.0.1 and
# localhost signed by it (server.pem, server.key). Everything is made in a scratch folder and
# moved into place at the end, so an interrupted run leaves no half-made folder behind.
set -eu
target=$1
work="$target.partial"
rm -rf "$work"
mkdir -p "$work"
cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 \
  -subj /CN=vantrel-e2e-ca 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > ext.cnf
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
  -days 3650 -extfile ext.cnf 2>/dev/null
minisign -G -W -p key.pub -s key.sec >/dev/null
rm -f server.csr ext.cnf ca.srl
cd ..
rm -rf "$target"
mv "$work" "$target"
