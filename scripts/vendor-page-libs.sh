#!/usr/bin/env bash
# Remakes the page's third-party scripts in frontend/vendor/ from Debian 12's packages of them, at the versions
# pinned below. Not part of the build: the files it writes are kept in the repository and compiled in like the
# rest of the page. Needs apt-get (with bookworm's lists) and dpkg-deb; downloads into a temporary folder and
# installs nothing.
#
# markdown-it: Debian ships no working browser build of 10.0.0 (its dist/ only re-exports lib/), and the
# browser build in libjs-markdown-it is 8.4.2, without the fix for CVE-2022-21670 (a long run of spaces made
# the newline rule quadratic). So lib/ of node-markdown-it, which has Debian's fix, is bundled with its own
# dependencies and node-punycode by Debian's esbuild into one script that defines `markdownit`.
# Prism: Debian's minified core and the grammars the page offers, in dependency order, into one script.
set -euo pipefail

MARKDOWN_IT=22.2.3+dfsg+~12.2.3-2  # markdown-it 10.0.0, linkify-it 2.2.0, mdurl 1.0.1, uc.micro 1.0.6
PUNYCODE=2.1.1-6
ESBUILD=0.17.0-1+b2
PRISM=1.29.0+dfsg+~1.26.0-1  # Prism 1.29.0
# Each grammar after those it extends.
PRISM_LANGUAGES=(markup css clike javascript typescript c cpp csharp java kotlin scala go rust python bash sql
                 json yaml ruby markup-templating php swift diff docker lua haskell)

here="$(cd "$(dirname "$0")/.." && pwd)"
out="$here/frontend/vendor"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cd "$work"
apt-get download "node-markdown-it=$MARKDOWN_IT" "node-punycode=$PUNYCODE" "esbuild=$ESBUILD" \
  "node-prismjs=$PRISM" 2>/dev/null
for deb in ./*.deb; do
  name="$(basename "$deb")"
  mkdir -p "x/${name%%_*}"
  dpkg-deb -x "$deb" "x/${name%%_*}"
done
mkdir -p "$out"

# Run from the package's root, so the bundle's comments name files as the package installs them.
esbuild="$work/x/esbuild/usr/bin/esbuild"
(
  cd x/node-markdown-it
  {
    echo "/*! markdown-it 10.0.0 (Debian node-markdown-it $MARKDOWN_IT) with linkify-it, mdurl, uc.micro and"
    echo " * punycode 2.1.1 (Debian node-punycode $PUNYCODE), bundled by esbuild $ESBUILD."
    echo " * markdown-it: (c) 2014 Vitaly Puzrin, Alex Kocharin; punycode: (c) Mathias Bynens. License: MIT."
    echo " */"
    "$esbuild" usr/share/nodejs/markdown-it/lib/index.js --bundle --format=iife --global-name=markdownit \
      --legal-comments=none --target=es2017 --platform=browser --log-level=warning \
      "--alias:punycode=$work/x/node-punycode/usr/share/nodejs/punycode/punycode.js"
  } >"$out/markdown-it.js"
)

prism="x/node-prismjs/usr/share/nodejs/prismjs/components"
{
  echo "/*! Prism 1.29.0 (Debian node-prismjs $PRISM): prism-core and the grammars"
  echo " * ${PRISM_LANGUAGES[*]}."
  echo " * (c) 2012 Lea Verou. License: MIT."
  echo " */"
  cat "$prism/prism-core.min.js"
  echo
  for language in "${PRISM_LANGUAGES[@]}"; do
    cat "$prism/prism-$language.min.js"
    echo
  done
} >"$out/prism.js"
# The one token name of these grammars that is an abbreviation (Python's f-string format token) is written
# out in full, as the page's other class names are.
sed -i 's/"format-s[p]ec"/"format-specifier"/' "$out/prism.js"
ls -l "$out"
