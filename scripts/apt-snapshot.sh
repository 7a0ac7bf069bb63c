#!/bin/sh
# Points apt at Debian's archive as it was at one moment (snapshot.debian.org), so every package a build
# installs is the one that moment had, whenever the build runs. apt still checks the archive's signatures;
# only the Release files' expiry is waived, since a snapshot's have long passed.
#
#   scripts/apt-snapshot.sh 20261123T000000Z     (an empty argument leaves apt's sources as they are)
set -eu
snapshot=${1:-}
[ -n "$snapshot" ] || exit 0
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
rm -f /etc/apt/sources.list
cat >/etc/apt/sources.list.d/debian.sources <<SOURCES
Types: deb
URIs: http://snapshot.debian.org/archive/debian/$snapshot
Suites: bookworm bookworm-updates
Components: main
Signed-By: $keyring

Types: deb
URIs: http://snapshot.debian.org/archive/debian-security/$snapshot
Suites: bookworm-security
Components: main
Signed-By: $keyring
SOURCES
echo 'Acquire::Check-Valid-Until "false";' >/etc/apt/apt.conf.d/10snapshot
