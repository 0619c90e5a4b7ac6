#!/usr/bin/env bash
# Makes the release archive Quorvel-VERSION-linux-ARCH.tar.gz in build/ from build/Quorvel.app
# (build it first: cmake --build build --target bundle, or the release target does both):
# the bundle, sealed, and signed and notarised when the keys are given, with install.sh beside,
# both in one folder Quorvel-VERSION/.
#   scripts/release.sh [--version V] [--team T] [--out DIR] [--bundle APP]
#                      [--feed URL [--notes LANG=FILE]...]
# --version and --team set the bundle's version and the team its updates must be signed by
# (Info.plist), for a release of another version than the build's own; --bundle takes another
# assembled bundle than build/Quorvel.app.
# --feed sets the URL where the application looks for new releases (Info.plist) and writes this
# release's feed document beside the archive, under the URL's file name, with the publisher's
# detached signature in the same name plus .sig: publish the archive, the feed and its
# signature together at that URL's folder. --notes gives the release notes in a language of the
# page (en, zh-Hans, zh-Hant, ja), English at least.
# Signing, from the environment (see bundleswap/README.md):
#   QUORVEL_TRUST_DIR    publisher-roots.pem and notary-roots.pem, pinned into the bundle
#   QUORVEL_SIGN_KEY, QUORVEL_SIGN_CERT, QUORVEL_SIGN_CHAIN   the publisher's key and certificates
#   QUORVEL_NOTARY_KEY, QUORVEL_NOTARY_CERT                   the notary's
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
version= team= out=$build source=$build/Quorvel.app feed= notes=()
while [ $# -gt 0 ]; do
  case $1 in
    --feed) feed=$2; shift 2 ;;
    --notes) notes+=("$2"); shift 2 ;;
    --version) version=$2; shift 2 ;;
    --team) team=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --bundle) source=$2; shift 2 ;;
    *) echo "usage: $0 [--version V] [--team T] [--out DIR] [--bundle APP] [--feed URL [--notes LANG=FILE]...]" >&2
       exit 2 ;;
  esac
done
[ -x "$source/Contents/MacOS/Quorvel" ] || { echo "$source is missing: build the bundle first" >&2; exit 1; }
stage=$(mktemp -d "$build/release.XXXXXX")
trap 'rm -rf "$stage"' EXIT
bundle=$stage/Quorvel.app
cp -a "$source" "$bundle"
plist=$bundle/Contents/Info.plist
set_key() {  # key value: the <string> after <key>key</key>
  python3 - "$plist" "$1" "$2" <<'PY'
import re, sys
path, key, value = sys.argv[1:]
text = open(path).read()
text, n = re.subn(r"(<key>%s</key>\s*<string>)[^<]*(</string>)" % re.escape(key), r"\g<1>%s\g<2>" % value, text)
if n != 1:
    sys.exit("no %s in %s" % (key, path))
open(path, "w").write(text)
PY
}
[ -n "$version" ] && set_key CFBundleShortVersionString "$version"
[ -n "$team" ] && set_key QuorvelTeamIdentifier "$team"
[ -n "$feed" ] && set_key QuorvelUpdateFeed "$feed"
version=$(sed -n '/CFBundleShortVersionString/{n;s/.*<string>\(.*\)<\/string>.*/\1/p}' "$plist")
if [ -n "${QUORVEL_TRUST_DIR:-}" ]; then
  mkdir -p "$bundle/Contents/Resources/trust"
  cp "$QUORVEL_TRUST_DIR/publisher-roots.pem" "$QUORVEL_TRUST_DIR/notary-roots.pem" \
    "$bundle/Contents/Resources/trust/"
fi
sign=$build/bin/bundlesign
if [ -n "${QUORVEL_SIGN_KEY:-}" ]; then
  "$sign" sign --key "$QUORVEL_SIGN_KEY" --cert "$QUORVEL_SIGN_CERT" \
    ${QUORVEL_SIGN_CHAIN:+--chain "$QUORVEL_SIGN_CHAIN"} "$bundle"
  if [ -n "${QUORVEL_NOTARY_KEY:-}" ]; then
    "$sign" notarize --key "$QUORVEL_NOTARY_KEY" --cert "$QUORVEL_NOTARY_CERT" "$bundle"
  fi
else
  "$sign" seal "$bundle"
fi
# Unpacked, the archive makes one folder instead of scattering its files where it lies.
folder=Quorvel-$version
mkdir "$stage/$folder"
mv "$bundle" "$stage/$folder/Quorvel.app"
bundle=$stage/$folder/Quorvel.app
plist=$bundle/Contents/Info.plist
cp "$top/scripts/install.sh" "$stage/$folder/install.sh"
chmod 755 "$stage/$folder/install.sh"
mkdir -p "$out"
archive=$out/Quorvel-$version-linux-$(uname -m).tar.gz
tar -C "$stage" -czf "$archive.tmp" "$folder"
mv "$archive.tmp" "$archive"
echo "$archive"
[ -n "$feed" ] || exit 0

# The feed: what the application needs to offer this release and check the download.
feed_file=$out/$(basename "${feed%%[?#]*}")
python3 - "$feed_file" "$archive" "$version" "$(sed -n '/CFBundleIdentifier/{n;s/.*<string>\(.*\)<\/string>.*/\1/p}' "$plist")" "${notes[@]}" <<'PY'
import datetime, hashlib, json, os, sys
path, archive, version, identifier, *notes = sys.argv[1:]
texts = {}
for entry in notes:
    language, _, file = entry.partition("=")
    if language not in ("en", "zh-Hans", "zh-Hant", "ja") or not file:
        sys.exit("--notes %s: give LANG=FILE, LANG one of en, zh-Hans, zh-Hant, ja" % entry)
    texts[language] = open(file, encoding="utf-8").read().strip()
if "en" not in texts:
    sys.exit("--feed needs the English release notes: --notes en=FILE")
digest = hashlib.sha256()
with open(archive, "rb") as data:
    for block in iter(lambda: data.read(1 << 20), b""):
        digest.update(block)
document = {
    "application": identifier,
    "version": version,
    "archive": os.path.basename(archive),
    "size": os.path.getsize(archive),
    "sha256": digest.hexdigest(),
    "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "notes": texts,
}
with open(path + ".tmp", "w", encoding="utf-8") as out:
    json.dump(document, out, ensure_ascii=False, indent=1)
    out.write("\n")
os.replace(path + ".tmp", path)
PY
if [ -n "${QUORVEL_SIGN_KEY:-}" ]; then
  "$sign" sign-feed --key "$QUORVEL_SIGN_KEY" --cert "$QUORVEL_SIGN_CERT" \
    ${QUORVEL_SIGN_CHAIN:+--chain "$QUORVEL_SIGN_CHAIN"} "$feed_file"
else
  echo "release: the feed is not signed (no QUORVEL_SIGN_KEY); the application will refuse it" >&2
fi
echo "$feed_file"
