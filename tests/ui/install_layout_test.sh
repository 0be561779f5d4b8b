#!/bin/sh
# `cmake --install` of the build tree into a temporary prefix places everything a desktop
# installation needs, all under that prefix.
#   install_layout_test.sh BUILD_DIR
set -eu
prefix="$(mktemp -d "${TMPDIR:-/tmp}/vz-install.XXXXXX")"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$1" --prefix "$prefix" >/dev/null
status=0
for file in bin/vudedarezor bin/vudedarezor-tunnel-service \
  share/vudedarezor/Info.json share/vudedarezor/en.lproj/Localizable.mo \
  share/vudedarezor/de.lproj/Localizable.mo share/vudedarezor/es.lproj/Localizable.mo \
  lib/systemd/system/vudedarezor-tunnel.service lib/tmpfiles.d/vudedarezor-tunnel.conf \
  lib/sysusers.d/vudedarezor-tunnel.conf share/applications/vudedarezor.desktop \
  share/icons/hicolor/scalable/apps/vudedarezor.svg \
  share/icons/hicolor/256x256/apps/vudedarezor.png \
  share/metainfo/zez.uviduvureda.zivud.metainfo.xml; do
  [ -s "$prefix/$file" ] || { echo "missing: $file"; status=1; }
done
# The installed copy asks for provider activation; only the build tree switches it off.
grep -q '"UseSystemExtension": true' "$prefix/share/vudedarezor/Info.json" \
  || { echo "the installed Info.json does not ask for provider activation"; status=1; }
# The PNG icon is 256 px square (width and height in the IHDR chunk).
size="$(od -An -tu1 -j16 -N8 "$prefix/share/icons/hicolor/256x256/apps/vudedarezor.png" | tr -s ' ')"
[ "$size" = " 0 0 1 0 0 0 1 0" ] || { echo "the PNG icon is not 256 x 256:$size"; status=1; }
exit $status
