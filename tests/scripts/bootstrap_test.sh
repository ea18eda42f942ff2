#!/usr/bin/env bash
# The bootstrap refuses a download whose digest differs from the pinned one.
set -u
repo=$1
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/bin"
cat > "$tmp/bin/npm" <<'FAKE'
#!/usr/bin/env bash
# Stands in for npm pack: writes a corrupted tarball under the expected name.
name=${3#@}; name=${name/\//-}; name=${name/@/-}
echo corrupted > "$name.tgz"
FAKE
chmod +x "$tmp/bin/npm"
out=$(KELMO_DEPS_DIR="$tmp/deps" KELMO_NPM="$tmp/bin/npm" KELMO_SKIP_APT=1 bash "$repo/scripts/bootstrap" 2>&1)
rc=$?
if [[ $rc -eq 0 ]]; then echo "bootstrap accepted a corrupted download"; exit 1; fi
if ! grep -q "SHA-256 mismatch" <<<"$out"; then echo "unexpected failure: $out"; exit 1; fi
if [[ -e $tmp/deps/onnxruntime ]]; then echo "something was installed from a corrupted download"; exit 1; fi
if compgen -G "$tmp/deps/downloads/*.tgz" >/dev/null; then echo "the corrupted file was kept"; exit 1; fi
echo "ok: $out"
