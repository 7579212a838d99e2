#!/usr/bin/env bash
# Builds the libraries of the Windows cross build that Debian ships no mingw build of, from
# Debian's own source packages (the versions the host has installed), as static libraries:
#   sqlite3    the database
#   libsodium  the updater's signature check
#   curl       the network services, with the Windows TLS (Schannel) and no OpenSSL
#   libidn2    host names in their ASCII form, the same library as on Linux so that both give the
#              same answers (Windows' IdnToAscii follows other rules; Wine's differs again)
# SHA-256 comes from Windows itself through the platform layer (BCrypt).
#
# Each library is installed into its own folder of the cache, named by package and version:
#   ${TAVRIX_MINGW_DEPS:-/var/cache/tavrix-mingw-deps}/<package>-<version>/{include,lib}
# outside the clone, so that a second run (and every worktree) reuses it. The cache's
# current.cmake names the folders for cmake/win (read by its CMakeLists).
#
# Source entries: when apt has none, they are derived from the machine's own apt sources (each
# deb822 file copied with "Types: deb-src"); no package host is named here.
# Usage: scripts/build-mingw-deps.sh      (called by scripts/install-deps.sh --tests and by
#        scripts/test-win.sh)
# TAVRIX_MINGW_DEPS_JOBS sets each library's make job count (default 2; the four build side by
# side). From an empty cache the four libraries take some minutes (most of it in curl's and
# libidn2's configure); a run over a full cache only checks the installed versions.
set -euo pipefail

cache=${TAVRIX_MINGW_DEPS:-/var/cache/tavrix-mingw-deps}
jobs=${TAVRIX_MINGW_DEPS_JOBS:-2}
host=x86_64-w64-mingw32
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)

# source package <- the binary package whose installed version is built
declare -A binary_of=([sqlite3]=libsqlite3-dev [libsodium]=libsodium-dev [curl]=libcurl4-openssl-dev [libidn2]=libidn2-dev)

# The version of the source package that the installed binary package was built from (a binary
# rebuild such as 2.3.3-1+b1 has no source of its own: its source is 2.3.3-1).
installed_version() {
  dpkg-query -W -f='${source:Version}' "$1" 2>/dev/null
}

ensure_deb_src() {
  if apt-get source --print-uris "sqlite3=$(installed_version libsqlite3-dev)" >/dev/null 2>&1; then return; fi
  local made=0 f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    case "$f" in *-deb-src.sources) continue ;; esac
    grep -q '^Types:.*\bdeb\b' "$f" || continue
    local out="/etc/apt/sources.list.d/$(basename "$f" .sources)-deb-src.sources"
    sed -E 's/^Types:.*/Types: deb-src/' "$f" | "${sudo_cmd[@]}" tee "$out" >/dev/null
    made=1
  done
  if [ -f /etc/apt/sources.list ] && grep -qE '^deb ' /etc/apt/sources.list; then
    grep -E '^deb ' /etc/apt/sources.list | sed -E 's/^deb /deb-src /' |
      "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/sources-list-deb-src.list >/dev/null
    made=1
  fi
  [ "$made" = 1 ] || { echo "build-mingw-deps: no apt source to derive source entries from" >&2; exit 1; }
  "${sudo_cmd[@]}" apt-get update -qq
}

# Unpacks the source package at the installed version into $work/src and prints its folder.
fetch() {
  local pkg=$1 version=$2
  mkdir -p "$work/src/$pkg"
  (cd "$work/src/$pkg" && apt-get source -qq --only-source "$pkg=$version" >/dev/null 2>&1) ||
    { echo "build-mingw-deps: apt-get source $pkg=$version failed" >&2; exit 1; }
  find "$work/src/$pkg" -mindepth 1 -maxdepth 1 -type d -name "$pkg-*" | head -n 1
}

# Debian's source of some packages is the upstream repository without the generated configure.
configure_script() {
  local srcdir=$1
  [ -x "$srcdir/configure" ] || (cd "$srcdir" && autoreconf -fi >/dev/null 2>&1)
}

build_sqlite3() {
  local srcdir=$1 prefix=$2
  mkdir -p "$work/sqlite-build" "$prefix/include" "$prefix/lib"
  # The amalgamation is generated on the host (its tools run here), then compiled for Windows.
  (cd "$work/sqlite-build" && "$srcdir/configure" --disable-tcl >/dev/null && make -j"$jobs" sqlite3.c >/dev/null) &&
  $host-gcc-posix -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_FTS5 -DSQLITE_ENABLE_JSON1 -DSQLITE_DQS=0 \
    -c "$work/sqlite-build/sqlite3.c" -o "$work/sqlite-build/sqlite3.o" &&
  $host-ar rcs "$prefix/lib/libsqlite3.a" "$work/sqlite-build/sqlite3.o" &&
  cp "$work/sqlite-build/sqlite3.h" "$work/sqlite-build/sqlite3ext.h" "$prefix/include/"
}

build_libsodium() {
  local srcdir=$1 prefix=$2
  configure_script "$srcdir"
  (cd "$srcdir" && ./configure --host=$host --prefix="$prefix" --disable-shared --enable-static \
     --disable-dependency-tracking CC=$host-gcc-posix >/dev/null &&
   make -j"$jobs" >/dev/null && make install >/dev/null)
}

# Only what the network services use: HTTP and HTTPS, directly or through a proxy, with the
# Windows TLS and its certificate store; no other protocol, no manual, no tools.
build_curl() {
  local srcdir=$1 prefix=$2
  configure_script "$srcdir"
  (cd "$srcdir" && ./configure --host=$host --prefix="$prefix" --disable-shared --enable-static \
     --disable-dependency-tracking CC=$host-gcc-posix \
     --with-schannel --without-openssl --without-gnutls --without-mbedtls --without-wolfssl \
     --without-libpsl --without-libidn2 --without-brotli --without-zstd --without-nghttp2 \
     --without-libssh2 --without-libssh --without-librtmp --without-ngtcp2 --without-nghttp3 \
     --without-ca-bundle --without-ca-path --with-zlib --enable-sspi --enable-ipv6 \
     --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
     --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
     --disable-gopher --disable-mqtt --disable-ntlm-wb --disable-manual >/dev/null &&
   make -j"$jobs" -C lib >/dev/null && make -C lib install >/dev/null && make -C include install >/dev/null)
}

# libidn2 with the parts of gnulib and libunistring that its source carries (configure takes them
# when the host has no libunistring, as a Windows host has not): one static library, no iconv,
# no translations, and without the developers' warning set (which turns on -fanalyzer).
build_libidn2() {
  local srcdir=$1 prefix=$2
  configure_script "$srcdir"
  (cd "$srcdir" && ./configure --host=$host --prefix="$prefix" --disable-shared --enable-static \
     --disable-dependency-tracking CC=$host-gcc-posix --disable-nls --disable-doc --disable-gtk-doc \
     --disable-valgrind-tests --disable-gcc-warnings --without-libiconv-prefix \
     --without-libunistring-prefix >/dev/null &&
   make -j"$jobs" -C gl >/dev/null && make -j"$jobs" -C unistring >/dev/null &&
   make -j"$jobs" -C lib >/dev/null && make -C lib install >/dev/null)
}

"${sudo_cmd[@]}" mkdir -p "$cache"
[ -w "$cache" ] || "${sudo_cmd[@]}" chown "$(id -u):$(id -g)" "$cache"
# One build at a time per cache (several clones on one machine share it).
exec 9>"$cache/.lock"
flock 9
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

declare -A prefix_of
need_src=0
for pkg in sqlite3 libsodium curl libidn2; do
  version=$(installed_version "${binary_of[$pkg]}")
  [ -n "$version" ] || { echo "build-mingw-deps: ${binary_of[$pkg]} is not installed" >&2; exit 1; }
  prefix_of[$pkg]="$cache/$pkg-${version//[:~]/_}"
  [ -f "${prefix_of[$pkg]}/.built" ] || need_src=1
done
if [ "$need_src" = 1 ]; then
  tools=()
  for t in dpkg-dev autoconf automake libtool make; do
    dpkg-query -W -f='${Status}' "$t" 2>/dev/null | grep -q "install ok installed" || tools+=("$t")
  done
  [ "${#tools[@]}" -eq 0 ] ||
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${tools[@]}" >/dev/null
  ensure_deb_src
fi
# The sources are fetched one after the other, then the libraries are built side by side: most of
# their time goes to configure scripts, which run on one core each.
declare -A srcdir_of
for pkg in sqlite3 libsodium curl libidn2; do
  prefix=${prefix_of[$pkg]}
  if [ -f "$prefix/.built" ]; then
    echo "build-mingw-deps: $pkg cached in $prefix"
    continue
  fi
  srcdir_of[$pkg]=$(fetch "$pkg" "$(installed_version "${binary_of[$pkg]}")")
done
declare -A pid_of
for pkg in "${!srcdir_of[@]}"; do
  (
    prefix=${prefix_of[$pkg]}
    echo "build-mingw-deps: building $pkg $(installed_version "${binary_of[$pkg]}") for Windows"
    start=$(date +%s)
    rm -rf "$prefix"
    # The libraries' own chatter goes to a log, shown only when the build fails.
    if ! "build_$pkg" "${srcdir_of[$pkg]}" "$prefix" >"$work/$pkg.log" 2>&1; then
      tail -n 40 "$work/$pkg.log" >&2
      echo "build-mingw-deps: building $pkg failed" >&2
      exit 1
    fi
    touch "$prefix/.built"
    echo "build-mingw-deps: $pkg built in $(($(date +%s) - start)) s"
  ) &
  pid_of[$pkg]=$!
done
failed=0
for pkg in "${!pid_of[@]}"; do
  wait "${pid_of[$pkg]}" || failed=1
done
[ "$failed" = 0 ] || exit 1

{
  echo "# Written by scripts/build-mingw-deps.sh: the folders of the Windows builds of the libraries."
  echo "set(TAVRIX_MINGW_SQLITE3 \"${prefix_of[sqlite3]}\")"
  echo "set(TAVRIX_MINGW_SODIUM \"${prefix_of[libsodium]}\")"
  echo "set(TAVRIX_MINGW_CURL \"${prefix_of[curl]}\")"
  echo "set(TAVRIX_MINGW_IDN2 \"${prefix_of[libidn2]}\")"
} >"$cache/current.cmake"
