#!/usr/bin/env bash
# Tests scripts/deb-src-list, the derivation of setup's source list, on fixture apt
# configurations, with apt-get as a black box:
#   deb_src_list_test.sh ROOT
# For a configuration mixing deb822 stanzas (comments, continuation lines, field names in any
# case, entries already offering deb-src, disabled ones) and one-line entries with options in
# sources.list and sources.list.d/*.list, the derived stanzas are the expected text, and apt,
# reading them alone, fetches the source index of exactly the (URI, suite, component) triples
# whose binary index it fetches for the fixture's own entries.  setup's own list is left out,
# and a configuration with no deb entry gives exit status 2 and no output.
set -uo pipefail
root=$1
list=$root/scripts/deb-src-list
work=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

mkdir -p "$work/apt/sources.list.d"
cat >"$work/apt/sources.list" <<'CONF'
# the distribution
deb [arch=amd64 signed-by=/usr/share/keyrings/one.gpg] http://mirror/dist stable main contrib
deb [signed-by=/usr/share/keyrings/one.gpg] http://mirror/dist testing main
deb-src [signed-by=/usr/share/keyrings/one.gpg] http://mirror/dist/ testing main
# deb http://mirror/commented stable main
deb	http://mirror/updates   stable-updates main # trailing comment
CONF
cat >"$work/apt/sources.list.d/extra.list" <<'CONF'
deb [trusted=yes] file:/srv/local-repo ./
CONF
cat >"$work/apt/sources.list.d/main.sources" <<'CONF'
# The main stanza, with a comment and a field name in lower case.
Types: deb
# http://mirror/old
URIs: http://mirror/deb822
suites: stable
Components: main non-free
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 AAAA
 -----END PGP PUBLIC KEY BLOCK-----

Types: deb
URIs: http://mirror/sec
Suites: stable-security stable-proposed
Components: main
Signed-By: /usr/share/keyrings/two.gpg

Types: deb deb-src
URIs: http://mirror/both
Suites: stable
Components: main

Types: deb
URIs: http://mirror/off
Suites: stable
Components: main
Enabled: no

Types: deb-src
URIs: http://mirror/sources-only
Suites: stable
Components: main

Types: deb-src
URIs: http://mirror/sec/
Suites: stable-security
Components: main
Signed-By: /usr/share/keyrings/two.gpg
CONF
# The list setup writes from the derivation: never read back.
cat >"$work/apt/sources.list.d/ours.sources" <<'CONF'
Types: deb
URIs: http://mirror/ours
Suites: stable
Components: main
CONF
# Files apt itself does not read.
printf 'deb http://mirror/disabled stable main\n' >"$work/apt/sources.list.d/old.list.disabled"

cat >"$work/expected" <<'CONF'
Types: deb-src
URIs: http://mirror/dist
Suites: stable
Components: main contrib
Architectures: amd64
signed-by: /usr/share/keyrings/one.gpg

Types: deb-src
URIs: http://mirror/updates
Suites: stable-updates
Components: main

Types: deb-src
URIs: file:/srv/local-repo
Suites: ./
trusted: yes

Types: deb-src
URIs: http://mirror/deb822
suites: stable
Components: main non-free
Signed-By: 
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 AAAA
 -----END PGP PUBLIC KEY BLOCK-----

Types: deb-src
URIs: http://mirror/sec
Suites: stable-proposed
Components: main
Signed-By: /usr/share/keyrings/two.gpg
CONF

if ! "$list" "$work/apt" ours.sources >"$work/derived"; then
  fail "no entries derived from the mixed configuration"
fi
diff -u "$work/expected" "$work/derived" || fail "the derived stanzas differ from the expected ones"

# apt's view: the index files it would fetch for a configuration (Dir::Etc points at it).
indexes() { # APT_DIR: "URI-prefix KIND" per index, sorted
  mkdir -p "$work/state/lists/partial"
  apt-get -o Dir::Etc="$1" -o Dir::State::Lists="$work/state/lists" -o Dir::State::status=/dev/null \
    -o Debug::NoLocking=1 -o APT::Architecture=amd64 -o APT::Architectures::=amd64 --print-uris update 2>"$work/apt.err" |
    sed -n -e "s|^'\(.*\)/binary-amd64/Packages[^']*'.*|\1 packages|p" \
      -e "s|^'\(.*\)/source/Sources[^']*'.*|\1 sources|p" \
      -e "s|^'\(file:/srv/local-repo\)/\./Packages[^']*'.*|\1 packages|p" \
      -e "s|^'\(file:/srv/local-repo\)/\./Sources[^']*'.*|\1 sources|p" | sort -u
}
if command -v apt-get >/dev/null; then
  mkdir -p "$work/fixture-apt/sources.list.d"
  cp "$work/apt/sources.list" "$work/fixture-apt/"
  cp "$work/apt/sources.list.d/main.sources" "$work/apt/sources.list.d/extra.list" "$work/fixture-apt/sources.list.d/"
  # The binary indexes of the fixture's enabled deb entries whose source index it lacks.
  indexes "$work/fixture-apt" | awk '$2 == "sources" { src[$1] = 1 } $2 == "packages" { bin[$1] = 1 }
    END { for (i in bin) if (!(i in src)) print i }' | sort >"$work/want"
  mkdir -p "$work/derived-apt/sources.list.d"
  : >"$work/derived-apt/sources.list"
  cp "$work/derived" "$work/derived-apt/sources.list.d/derived.sources"
  indexes "$work/derived-apt" >"$work/got-all"
  awk '$2 == "sources" { print $1 }' "$work/got-all" >"$work/got"
  [ -s "$work/want" ] || fail "apt reads no deb entry from the fixture: $(cat "$work/apt.err")"
  diff -u "$work/want" "$work/got" || fail "apt fetches other source indexes than the fixture's binary ones"
  grep -q ' packages$' "$work/got-all" && fail "a derived entry makes apt fetch a binary index"
fi

# No deb entry: only deb-src, disabled and commented entries, and setup's own list.
mkdir -p "$work/none/sources.list.d"
printf '# deb http://mirror/dist stable main\ndeb-src http://mirror/dist stable main\n' >"$work/none/sources.list"
printf 'Types: deb\nURIs: http://mirror/off\nSuites: stable\nComponents: main\nEnabled: no\n' \
  >"$work/none/sources.list.d/off.sources"
cp "$work/apt/sources.list.d/ours.sources" "$work/none/sources.list.d/"
out=$("$list" "$work/none" ours.sources)
rc=$?
[ "$rc" = 2 ] || fail "a configuration without a deb entry gave status $rc (expected 2)"
[ -z "$out" ] || fail "a configuration without a deb entry printed: $out"
# An empty directory.
mkdir -p "$work/empty"
"$list" "$work/empty" >/dev/null
rc=$?
[ "$rc" = 2 ] || fail "an empty configuration gave status $rc (expected 2)"

# setup's message for that case names what is missing.
grep -q "has no deb entry" "$root/scripts/setup" || fail "setup has no message for a configuration without a deb entry"

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "deb-src-list: all cases passed"
