#!/usr/bin/env bash
# Builds kest-sync, packs the per-user install (bin/kest-sync, and bin/kest-desktop when the build
# has one) as a tar.gz, signs it with minisign and adds it as a release to an updates directory
# that `kest-sync serve --updates DIR` serves:
#
#   DIR/<target>-<arch>/<version>/{manifest.json, <package>.tar.gz, <package>.tar.gz.minisig}
#
# Usage: scripts/release.sh --updates DIR [--key FILE] [--notes TEXT] [--build-dir DIR]
#                           [--no-build] [--target OS] [--arch ARCH]
# The signing key is --key, else $KEST_RELEASE_KEY; it must live outside the repository. A key
# with a password asks for it on the terminal.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
updates="" key="${KEST_RELEASE_KEY:-}" notes="" build_dir="$repo/build" build=1 target="" arch=""

die() {
  echo "release: $*" >&2
  exit 1
}

while [ $# -gt 0 ]; do
  case "$1" in
    --updates) updates="${2:?}"; shift 2 ;;
    --key) key="${2:?}"; shift 2 ;;
    --notes) notes="${2?}"; shift 2 ;;
    --build-dir) build_dir="${2:?}"; shift 2 ;;
    --no-build) build=0; shift ;;
    --target) target="${2:?}"; shift 2 ;;
    --arch) arch="${2:?}"; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) die "unknown argument: $1" ;;
  esac
done

[ -n "$updates" ] || die "--updates DIR is required"
[ -n "$key" ] || die "no signing key: pass --key FILE or set KEST_RELEASE_KEY"
[ -f "$key" ] || die "signing key not found: $key"
command -v minisign >/dev/null || die "minisign is not installed"
key_abs="$(cd "$(dirname "$key")" && pwd)/$(basename "$key")"
case "$key_abs/" in
  "$repo"/*) die "the signing key must be kept outside the repository" ;;
esac

if [ "$build" = 1 ]; then
  [ -f "$build_dir/build.ninja" ] || cmake -S "$repo" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build "$build_dir" --target kest-sync
fi
bin="$build_dir/kest-sync/cli/kest-sync"
[ -x "$bin" ] || die "no kest-sync binary at $bin"

# "kest-sync 0.1.0 (linux-amd64)": the version and the platform it was built for.
read -r _ version platform < <("$bin" version)
platform="${platform#(}" platform="${platform%)}"
[ -n "$target" ] || target="${platform%%-*}"
[ -n "$arch" ] || arch="${platform#*-}"
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+([-+][0-9A-Za-z.+-]*)?$ ]] || die "odd version: $version"
[[ "$target" =~ ^[a-z0-9_]+$ && "$arch" =~ ^[a-z0-9_]+$ ]] || die "odd platform: $target-$arch"

dest="$updates/$target-$arch/$version"
[ ! -e "$dest" ] || die "release $version for $target-$arch exists already: $dest"
mkdir -p "$updates/$target-$arch"
# Written beside its final place and renamed in: the server never sees half a release.
work="$(mktemp -d "$updates/$target-$arch/.release.XXXXXX")"
trap 'rm -rf "$work"' EXIT

stage="$work/stage"
mkdir -p "$stage/bin"
# Debug information stays with the build: users download the program only.
install -s -m 0755 "$bin" "$stage/bin/kest-sync"
desktop="$build_dir/desktop/host/kest-desktop"
[ ! -x "$desktop" ] || install -s -m 0755 "$desktop" "$stage/bin/kest-desktop"

pkg="kest-$version-$target-$arch.tar.gz"
out="$work/$version"
mkdir -p "$out"
tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner -czf "$out/$pkg" bin
minisign -S -s "$key" -m "$out/$pkg" -x "$out/$pkg.minisig" -t "kest $version $target-$arch"

json_string() {
  local s="$1"
  s="${s//\\/\\\\}" s="${s//\"/\\\"}" s="${s//$'\n'/\\n}" s="${s//$'\r'/\\r}" s="${s//$'\t'/\\t}"
  printf '"%s"' "$s"
}
{
  printf '{"version":%s,"notes":%s,' "$(json_string "$version")" "$(json_string "$notes")"
  printf '"pub_date":"%s","file":%s}\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$(json_string "$pkg")"
} >"$out/manifest.json"
sync "$out"/* 2>/dev/null || true
mv "$out" "$dest"
echo "release: $dest"
