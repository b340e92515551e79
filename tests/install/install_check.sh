#!/usr/bin/env bash
# tvx as a user installs it: a build without the test kit, the tree `cmake --install`
# makes, the installed program at work, the Debian package, the man page.
#
#   install_check.sh build    SOURCE WORK COMPILER
#   install_check.sh tree     WORK
#   install_check.sh run      WORK
#   install_check.sh package  WORK VERSION
#   install_check.sh manpage  PAGE
#
# `build` makes WORK/build and installs it into WORK/prefix; the others read them.
set -euo pipefail

# What the install tree holds, relative to the prefix, and nothing else.
expected_files=(
  bin/tvx
  share/doc/tvx/README.md
  share/doc/tvx/changelog.gz
  share/doc/tvx/copyright
  share/man/man1/tvx.1.gz
)
banner="Corvane Protocol Module Version 1.01d (DigiBoard)"
skipped=77

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

need() {
  local program
  for program in "$@"; do
    command -v "$program" >/dev/null || {
      echo "SKIP: $program is not installed (tools/test installs it)" >&2
      exit $skipped
    }
  done
}

# The files under `root`, one relative path a line, sorted.
files_under() {
  (cd "$1" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
}

expect_files() {
  local root=$1 prefix=$2
  local want
  want=$(printf "$prefix%s\n" "${expected_files[@]}" | LC_ALL=C sort)
  local have
  have=$(files_under "$root")
  [[ $have == "$want" ]] || fail "$root holds"$'\n'"$have"$'\n'"expected"$'\n'"$want"
}

build() {
  local source=$1 work=$2 compiler=$3
  rm -rf "$work"
  mkdir -p "$work"
  cmake -S "$source" -B "$work/build" -DBUILD_TESTING=OFF -DTVX_WERROR=ON \
    -DCMAKE_CXX_COMPILER="$compiler" >"$work/configure.log" ||
    fail "configure without the test kit failed: $(cat "$work/configure.log")"
  # The test kit was not even looked for.
  if grep -E '^(GTest|GTEST|benchmark|Clang)[A-Za-z_]*[:=]' "$work/build/CMakeCache.txt"; then
    fail "the configure looked for the test kit"
  fi
  cmake --build "$work/build" --parallel "$(nproc 2>/dev/null || echo 2)" >"$work/build.log" ||
    fail "build without the test kit failed: $(tail -50 "$work/build.log")"
  local programs
  programs=$(cd "$work/build" && find . -path ./CMakeFiles -prune -o -type f -perm -u+x -print)
  [[ $programs == "./tvx" ]] || fail "the build made these programs: $programs"
  cmake --install "$work/build" --prefix "$work/prefix" >"$work/install.log" ||
    fail "install failed: $(cat "$work/install.log")"
  # Kept aside: cpack installs into its own staging from the same build later.
  cp "$work/build/install_manifest.txt" "$work/install_manifest.txt"
}

tree() {
  local work=$1
  expect_files "$work/prefix" ""
  # The manifest names every file written, and each lies in the prefix.
  local written
  written=$(LC_ALL=C sort "$work/install_manifest.txt")
  [[ $written == "$(printf "$work/prefix/%s\n" "${expected_files[@]}" | LC_ALL=C sort)" ]] ||
    fail "the install wrote: $written"
  [[ -x $work/prefix/bin/tvx ]] || fail "bin/tvx is not executable"
  gzip -t "$work/prefix/share/man/man1/tvx.1.gz" "$work/prefix/share/doc/tvx/changelog.gz" ||
    fail "a compressed document is damaged"
}

# The usage screen, with no terminal: plain lines on standard error.
expect_usage() {
  local tvx=$1 out=$2
  local status=0
  setsid -w "$tvx" </dev/null >"$out.stdout" 2>"$out" || status=$?
  [[ $status -eq 0 ]] || fail "$tvx alone ended with $status"
  grep -qF "$banner" "$out" || fail "no banner from $tvx: $(cat "$out")"
  grep -qF "Command Summary Listing" "$out" || fail "no usage screen from $tvx"
}

# Waits up to 10 s for each path to exist.
await_paths() {
  local tries=0 path
  for path in "$@"; do
    until [[ -e $path ]]; do
      ((++tries < 100)) || fail "$path never appeared"
      sleep 0.1
    done
  done
}

run() {
  local work=$1
  need socat rz
  local tvx=$work/prefix/bin/tvx dir=$work/run
  rm -rf "$dir"
  mkdir -p "$dir/send" "$dir/receive"
  expect_usage "$tvx" "$dir/usage.err"

  # One file by Zmodem from the installed tvx to lrzsz's rz, over a pseudo-terminal pair.
  head -c 50000 /dev/urandom >"$dir/send/DATA.BIN"
  socat PTY,link="$dir/a",raw,echo=0 PTY,link="$dir/b",raw,echo=0 &
  local socat_pid=$!
  trap "kill $socat_pid 2>/dev/null || true" EXIT
  await_paths "$dir/a" "$dir/b"
  (cd "$dir/receive" && exec timeout 60 rz -q -b <"$dir/b" >"$dir/b" 2>"$dir/rz.err") &
  local rz_pid=$!
  local status=0
  TVX_COM1="$dir/a,local" TVX_DRIVE_C="$dir/send" timeout 60 setsid -w "$tvx" sz \
    fnm=C:/DATA.BIN 'fln=C:\XFER.LOG' </dev/null >/dev/null 2>"$dir/tvx.err" || status=$?
  [[ $status -eq 0 ]] || fail "tvx sz ended with $status: $(cat "$dir/tvx.err")"
  wait $rz_pid || fail "rz ended with $?: $(cat "$dir/rz.err")"
  [[ $(cat "$dir/send/XFER.LOG") == $'Zmodem transmit C:/DATA.BIN\r' ]] ||
    fail "the log reads: $(cat "$dir/send/XFER.LOG")"
  # rz stores an upper-case name in lower case.
  cmp "$dir/send/DATA.BIN" "$dir/receive/data.bin" || fail "the file arrived changed"
}

field() {
  dpkg-deb -f "$1" "$2"
}

expect_field() {
  local deb=$1 name=$2 want=$3
  local have
  have=$(field "$deb" "$name")
  [[ $have == "$want" ]] || fail "$name is '$have', expected '$want'"
}

expect_control() {
  local deb=$1 version=$2
  expect_field "$deb" Package tvx
  expect_field "$deb" Version "$version"
  expect_field "$deb" Architecture "$(dpkg --print-architecture)"
  expect_field "$deb" Section comm
  expect_field "$deb" Priority optional
  [[ $(field "$deb" Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] ||
    fail "Maintainer is '$(field "$deb" Maintainer)'"
  # A summary line, then a long description of several lines.
  local description
  description=$(field "$deb" Description)
  local summary
  summary=$(head -1 <<<"$description")
  # Debian's rules for a summary: short, and not opening with the package's name.
  [[ -n $summary && ${#summary} -le 80 && $summary != tvx* ]] || fail "the summary reads '$summary'"
  (($(wc -l <<<"$description") >= 4)) || fail "no long description: $description"
  # Dependencies are worked out from the libraries the program links.
  local depends
  depends=$(field "$deb" Depends)
  [[ $depends =~ libc6\ \(\>=\ [0-9] ]] || fail "Depends is '$depends'"
  [[ $depends =~ libstdc\+\+6\ \(\>=\ [0-9] ]] || fail "Depends is '$depends'"
}

expect_contents() {
  local deb=$1 root=$2
  rm -rf "$root"
  dpkg-deb -x "$deb" "$root"
  expect_files "$root" usr/
  # Owned by root, as dpkg installs them.
  if dpkg-deb -c "$deb" | awk '{print $2}' | grep -v '^root/root$'; then
    fail "files in the package are not owned by root"
  fi
  expect_usage "$root/usr/bin/tvx" "$root.usage.err"
}

# The changelog's entry and the manual's title carry the package's version.
expect_versions() {
  local root=$1 version=$2
  zcat "$root/usr/share/doc/tvx/changelog.gz" >"$root.changelog"
  local entry
  entry=$(dpkg-parsechangelog -l "$root.changelog" -S Version) || fail "the changelog does not parse"
  [[ $entry == "$version" ]] || fail "the changelog's entry is $entry, the package $version"
  zcat "$root/usr/share/man/man1/tvx.1.gz" | grep -q "^\.TH TVX 1 \"[0-9-]*\" \"tvx $version\"" ||
    fail "the manual's title does not name tvx $version"
}

expect_lintian_clean() {
  local deb=$1
  need lintian
  local report
  report=$(lintian --fail-on none "$deb" 2>&1)
  echo "$report"
  if grep -E '^[EW]: ' <<<"$report"; then
    fail "lintian reports errors or warnings"
  fi
}

# Only where the test may change the machine: as root in CI, and not over a tvx
# that is installed already.
try_dpkg_install() {
  local deb=$1
  if [[ $(id -u) -ne 0 || ${CI:-} != true ]]; then
    echo "dpkg -i skipped: only as root in CI"
    return
  fi
  if dpkg-query -W -f='${Status}' tvx 2>/dev/null | grep -q 'ok installed'; then
    echo "dpkg -i skipped: a tvx package is installed already"
    return
  fi
  local listed
  listed=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print substr($6, 2)}')
  dpkg -i "$deb" || fail "dpkg -i failed"
  local status=0
  (
    [[ $(dpkg-query -W -f='${Status}' tvx) == "install ok installed" ]] || fail "not installed"
    [[ $(command -v tvx) == /usr/bin/tvx ]] || fail "tvx is not on the path"
    expect_usage /usr/bin/tvx "$(mktemp)"
    [[ $(man -w tvx) == /usr/share/man/man1/tvx.1.gz ]] || fail "man finds no tvx(1)"
  ) || status=$?
  dpkg -r tvx || fail "dpkg -r failed"
  ((status == 0)) || exit $status
  local path
  for path in $listed /usr/share/doc/tvx; do
    [[ ! -e $path ]] || fail "$path is left after dpkg -r"
  done
  if dpkg-query -W -f='${Status}' tvx 2>/dev/null | grep -q 'installed'; then
    fail "dpkg still lists tvx: $(dpkg-query -W -f='${Status}' tvx)"
  fi
}

package() {
  local work=$1 version=$2
  need dpkg-deb dpkg-shlibdeps
  (cd "$work/build" && cpack -G DEB >"$work/cpack.log") || fail "cpack failed: $(cat "$work/cpack.log")"
  local deb=$work/build/tvx_${version}_$(dpkg --print-architecture).deb
  [[ -f $deb ]] || fail "no $deb: $(ls "$work/build")"
  expect_control "$deb" "$version"
  expect_contents "$deb" "$work/deb-root"
  expect_versions "$work/deb-root" "$version"
  expect_lintian_clean "$deb"
  try_dpkg_install "$deb"
}

manpage() {
  local page=$1
  need groff man
  local warnings
  warnings=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed: $warnings"
  [[ -z $warnings ]] || fail "groff warns: $warnings"
  # What lintian runs.
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  [[ -z $warnings ]] || fail "man warns: $warnings"
  if command -v mandoc >/dev/null; then
    warnings=$(mandoc -Tlint -W warning "$page" 2>&1) || fail "mandoc: $warnings"
    [[ -z $warnings ]] || fail "mandoc warns: $warnings"
  fi
  # It renders at all: the name line and every section a user looks for.
  local text
  text=$(MANWIDTH=80 man -l "$page" 2>/dev/null | col -b)
  local section
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT FILES "EXIT STATUS" EXAMPLES "SEE ALSO"; do
    grep -qx "$section" <<<"$text" || fail "no section $section"
  done
  grep -q '^ *tvx - ' <<<"$text" || fail "no name line"
}

command=$1
shift
"$command" "$@"
