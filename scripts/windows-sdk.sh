#!/usr/bin/env bash
# The build steps are functions that run_step calls by name.
# shellcheck disable=SC2317
# Builds the Windows libraries Corvane links (Qt 6, OpenSSL, libcurl, SQLite,
# libzip, ICU, plus the header-only JSON and HTTP libraries) with Debian's
# mingw-w64 from Debian's own source packages, in the versions the Linux build
# uses, into a per-user cache folder keyed by this script's content.
#
# Usage: scripts/windows-sdk.sh [--print-path]
#   Without options it builds the SDK when needed and says where it is.
#   --print-path prints only the SDK folder on standard output (progress goes
#   to standard error), building it first when needed.
#
# A consumer configures with
#   -DCMAKE_TOOLCHAIN_FILE=<sdk>/lib/cmake/Qt6/qt.toolchain.cmake
# and needs nothing else: the SDK's mingw-toolchain.cmake, which Qt's file
# loads, points find_package, find_library and pkg-config at the SDK.
set -euo pipefail

usage() { sed -n '7,11s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; }

print_path=0
case "${1:-}" in
  "") ;;
  --print-path) print_path=1 ;;
  -h | --help)
    usage
    exit 0
    ;;
  *)
    echo "windows-sdk: unknown option '$1' (use --print-path or --help)" >&2
    exit 2
    ;;
esac
if [ $# -gt 1 ]; then
  echo "windows-sdk: too many arguments (use --print-path or --help)" >&2
  exit 2
fi

# With --print-path, standard output carries the SDK folder alone.
exec 3>&1
if [ "$print_path" -eq 1 ]; then exec 1>&2; fi

script_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
helpers="$script_dir/windows-sdk"
self="$script_dir/$(basename "${BASH_SOURCE[0]}")"

# The key covers this script and every helper file, names included.
key=$(
  cd "$script_dir"
  find "$(basename "$self")" windows-sdk -type f -print0 | LC_ALL=C sort -z |
    xargs -0 sha256sum | sha256sum | cut -c1-16
)
cache_root="${XDG_CACHE_HOME:-$HOME/.cache}/corvane"
sdk="$cache_root/windows-sdk-$key"
marker="$sdk/corvane-sdk.txt"
log="$cache_root/windows-sdk-$key.log"

finish() {
  echo "Windows SDK: $sdk"
  echo "  configure with -DCMAKE_TOOLCHAIN_FILE=$sdk/lib/cmake/Qt6/qt.toolchain.cmake"
  if [ "$print_path" -eq 1 ]; then echo "$sdk" >&3; fi
  exit 0
}

# The manifest is written last: a folder without it is never trusted.
if [ -f "$marker" ]; then finish; fi

# ---- tools ------------------------------------------------------------------
missing=()
need_cmd() { command -v "$1" >/dev/null 2>&1 || missing+=("$2"); }
need_file() { [ -e "$1" ] || missing+=("$2"); }
need_cmd x86_64-w64-mingw32-gcc-posix gcc-mingw-w64-x86-64-posix
need_cmd x86_64-w64-mingw32-g++-posix g++-mingw-w64-x86-64-posix
need_cmd x86_64-w64-mingw32-windres binutils-mingw-w64-x86-64
need_cmd gcc gcc
need_cmd g++ g++
need_cmd make make
need_cmd cmake cmake
need_cmd ninja ninja-build
need_cmd perl perl
need_cmd tclsh tcl
need_cmd apt-get apt
need_cmd dpkg-source dpkg-dev
need_cmd patch patch
need_cmd flock util-linux
need_file /usr/x86_64-w64-mingw32/include/zlib.h libz-mingw-w64-dev
need_file /usr/lib/x86_64-linux-gnu/cmake/Qt6/Qt6Config.cmake qt6-base-dev
need_file /usr/lib/qt6/libexec/moc qt6-base-dev-tools
need_file /usr/include/nlohmann/json.hpp nlohmann-json3-dev
need_file /usr/share/keyrings/debian-archive-keyring.gpg debian-archive-keyring
if [ ${#missing[@]} -gt 0 ]; then
  mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)
  echo "windows-sdk: missing tools; install them with: apt-get install ${missing[*]}" >&2
  exit 1
fi

mkdir -p "$cache_root"
exec 9>"$cache_root/windows-sdk.lock"
if ! flock -n 9; then
  echo "Another Windows SDK build is running; waiting for it to finish..."
  flock 9
fi
if [ -f "$marker" ]; then finish; fi

# Under the lock no other build runs, so a folder without its manifest is a
# dead half-built one; SDKs of other script versions are left to their owners.
for other in "$cache_root"/windows-sdk-*/; do
  other=${other%/}
  [ -d "$other" ] || continue
  if [ ! -f "$other/corvane-sdk.txt" ]; then
    rm -rf "$other"
  elif [ "$other" != "$sdk" ]; then
    echo "Ignoring the SDK of another script version: $other (remove it to free $(du -sh "$other" | cut -f1))"
  fi
done
# So are build folders of killed runs.
rm -rf "$cache_root"/build.*

jobs=${CORVANE_SDK_JOBS:-$(nproc)}
case "$jobs" in
  '' | *[!0-9]* | 0)
    echo "windows-sdk: CORVANE_SDK_JOBS must be a positive number, not '$jobs'" >&2
    exit 2
    ;;
esac

if [ "$jobs" -gt 8 ]; then jobs=8; fi

unset CC CXX CPP CFLAGS CXXFLAGS CPPFLAGS LDFLAGS PKG_CONFIG_PATH PKG_CONFIG_LIBDIR \
  CMAKE_TOOLCHAIN_FILE CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER MAKEFLAGS
export LC_ALL=C.UTF-8
work=$(mktemp -d "$cache_root/build.XXXXXX")
done_ok=0
cleanup() {
  rm -rf "$work"
  if [ "$done_ok" -ne 1 ]; then rm -rf "$sdk"; fi
}
trap cleanup EXIT
trap 'echo "windows-sdk: interrupted; nothing of this build is kept" >&2; exit 130' INT TERM HUP

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(ccache)
  export CCACHE_BASEDIR="$work"
fi
cmake_launcher=()
if [ ${#launcher[@]} -gt 0 ]; then
  cmake_launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
mingw_cc="${launcher[*]:+${launcher[*]} }x86_64-w64-mingw32-gcc-posix"
mingw_cxx="${launcher[*]:+${launcher[*]} }x86_64-w64-mingw32-g++-posix"
host_cc="${launcher[*]:+${launcher[*]} }gcc"
host_cxx="${launcher[*]:+${launcher[*]} }g++"

: >"$log"
fmt_time() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }
started=$SECONDS

# run_step NAME HINT COMMAND...: runs COMMAND with its output in the log and
# stops the script with one line naming the step when it fails.
run_step() {
  local name=$1 hint=$2 t0=$SECONDS rc
  shift 2
  printf '  %-22s' "$name"
  echo "==== $name ====" >>"$log"
  set +e
  (
    set -euo pipefail
    "$@"
  ) >>"$log" 2>&1
  rc=$?
  set -e
  if [ "$rc" -ne 0 ]; then
    echo "failed"
    tail -n 25 "$log" | sed 's/^/  | /' >&2
    echo "windows-sdk: step '$name' failed after $(fmt_time $((SECONDS - t0))); $hint. Full log: $log" >&2
    exit 1
  fi
  fmt_time $((SECONDS - t0))
  echo
}

rerun="fix what the log shows and rerun scripts/windows-sdk.sh"

# ---- sources ----------------------------------------------------------------
# A private apt configuration reads Debian's source index without touching the
# machine's apt setup.
apt_dir="$cache_root/apt"
# shellcheck disable=SC1091 # the machine's release file
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
apt_opts=(
  -o "Dir::Etc::sourcelist=$apt_dir/sources.list"
  -o "Dir::Etc::sourceparts=-"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "Dir::Cache::archives=$apt_dir/cache/archives"
  -o "APT::Sandbox::User=$(id -un)"
)
download_dir="$cache_root/sources"

write_apt_config() {
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$download_dir"
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  cat >"$apt_dir/sources.list" <<EOF
deb-src [signed-by=$keyring] http://deb.debian.org/debian $codename main
deb-src [signed-by=$keyring] http://deb.debian.org/debian $codename-updates main
deb-src [signed-by=$keyring] http://deb.debian.org/debian-security $codename-security main
EOF
  apt-get "${apt_opts[@]}" --error-on=any update
}

# Source package, the Linux development package whose version it must match.
sources=(
  "openssl libssl-dev"
  "icu libicu-dev"
  "sqlite3 libsqlite3-dev"
  "libzip libzip-dev"
  "curl libcurl4-openssl-dev"
  "cpp-httplib libcpp-httplib-dev"
  "qt6-base qt6-base-dev"
)
declare -A version=() wanted=()

# Fetches the source of the installed Linux package's version; when the mirror
# no longer serves it, the newest version it serves instead.
fetch_source() {
  local src=$1 bin=$2 installed candidates v
  installed=$(dpkg-query -W -f='${source:Version}' "$bin" 2>/dev/null || true)
  mapfile -t candidates < <(
    {
      [ -n "$installed" ] && echo "$installed"
      apt-cache "${apt_opts[@]}" showsrc "$src" |
        awk -v p="$src" '/^Package: /{n=$2} /^Version: /{if (n==p) print $2}' | sort -V -r -u
    } | awk '!seen[$0]++'
  )
  for v in "${candidates[@]}"; do
    if (cd "$download_dir" && apt-get "${apt_opts[@]}" source --download-only "$src=$v"); then
      version[$src]=$v
      wanted[$src]=$installed
      rm -rf "${work:?}/src/$src"
      dpkg-source -x "$download_dir/${src}_${v#*:}.dsc" "$work/src/$src"
      return 0
    fi
  done
  echo "no downloadable source of $src (tried: ${candidates[*]:-none})"
  return 1
}

fetch_sources() {
  local entry
  mkdir -p "$work/src"
  for entry in "${sources[@]}"; do
    # shellcheck disable=SC2086 # two words: source and binary package
    fetch_source $entry
  done
  declare -p version wanted >"$work/versions.sh"
  # Debian builds curl's OpenSSL flavour with its last two patches removed.
  (cd "$work/src/curl" && patch -R -p1 <debian/patches/99_nss.patch &&
    patch -R -p1 <debian/patches/90_gnutls.patch)
}

# ---- builds -----------------------------------------------------------------
build_dir() { rm -rf "${work:?}/build/$1" && mkdir -p "$work/build/$1" && cd "$work/build/$1"; }

cmake_cross() {
  cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE="$sdk/mingw-toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$sdk" -DBUILD_SHARED_LIBS=ON \
    "${cmake_launcher[@]}" "$@"
}

prepare_sdk() {
  rm -rf "$sdk"
  mkdir -p "$sdk/bin" "$sdk/lib/pkgconfig" "$sdk/include"
  cp "$helpers/mingw-toolchain.cmake" "$sdk/mingw-toolchain.cmake"
}

build_openssl() {
  build_dir openssl
  perl "$work/src/openssl/Configure" mingw64 shared no-tests \
    --prefix="$sdk" --libdir=lib \
    CC="$mingw_cc" AR=x86_64-w64-mingw32-ar RANLIB=x86_64-w64-mingw32-ranlib \
    RC=x86_64-w64-mingw32-windres
  make -j"$jobs" build_libs
  make install_dev
  # Only the DLLs ship; a static copy could be picked up by mistake.
  rm -f "$sdk/lib/libssl.a" "$sdk/lib/libcrypto.a"
}

build_icu() {
  # ICU's cross build runs the data tools of a native build of the same tree.
  build_dir icu-host
  "$work/src/icu/source/configure" --disable-tests --disable-samples --disable-extras \
    --disable-icuio --disable-layoutex CC="$host_cc" CXX="$host_cxx"
  make -j"$jobs"
  build_dir icu
  "$work/src/icu/source/configure" --host=x86_64-w64-mingw32 \
    --with-cross-build="$work/build/icu-host" --prefix="$sdk" \
    --enable-shared --disable-static --disable-tests --disable-samples --disable-extras \
    --disable-tools --disable-icuio --disable-layoutex --with-data-packaging=library \
    CC="$mingw_cc" CXX="$mingw_cxx"
  make -j"$jobs"
  make install
  local dll
  for dll in "$sdk"/lib/*.dll; do
    if [ -e "$dll" ]; then mv "$dll" "$sdk/bin/"; fi
  done
}

# Debian's compile options for SQLite (debian/rules and its configure flags).
sqlite_defines=(
  -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_COLUMN_METADATA
  -DSQLITE_ENABLE_FTS3 -DSQLITE_ENABLE_FTS3_PARENTHESIS -DSQLITE_ENABLE_FTS4
  -DSQLITE_ENABLE_FTS5 -DSQLITE_ENABLE_RTREE=1 -DSQLITE_SOUNDEX=1
  -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_OMIT_LOOKASIDE=1 -DSQLITE_ENABLE_DBSTAT_VTAB
  -DSQLITE_ALLOW_ROWID_IN_VIEW -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT=1
  -DSQLITE_ENABLE_LOAD_EXTENSION -DSQLITE_ENABLE_JSON1 -DSQLITE_LIKE_DOESNT_MATCH_BLOBS
  -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_FTS3_TOKENIZER=1 -DSQLITE_USE_URI=1
  -DSQLITE_MAX_SCHEMA_RETRY=25 -DSQLITE_ENABLE_PREUPDATE_HOOK -DSQLITE_ENABLE_SESSION
  -DSQLITE_ENABLE_STMTVTAB -DSQLITE_MAX_VARIABLE_NUMBER=250000
  -DSQLITE_ENABLE_MATH_FUNCTIONS
)

build_sqlite() {
  # The amalgamation is generated with native tools, then cross-compiled.
  build_dir sqlite3
  "$work/src/sqlite3/configure" --disable-tcl --disable-readline CC="$host_cc"
  make sqlite3.c
  local v
  v=$(sed -n 's/^#define SQLITE_VERSION *"\(.*\)"/\1/p' sqlite3.h)
  # shellcheck disable=SC2086 # the launcher and compiler are separate words
  $mingw_cc -O2 -fno-strict-aliasing "${sqlite_defines[@]}" -shared sqlite3.c \
    -o "$sdk/bin/libsqlite3-0.dll" -Wl,--out-implib,"$sdk/lib/libsqlite3.dll.a"
  cp sqlite3.h "$work/src/sqlite3/src/sqlite3ext.h" "$sdk/include/"
  cat >"$sdk/lib/pkgconfig/sqlite3.pc" <<EOF
prefix=$sdk
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: SQLite
Description: SQL database engine
Version: $v
Libs: -L\${libdir} -lsqlite3
Cflags: -I\${includedir}
EOF
}

build_libzip() {
  build_dir libzip
  cmake_cross -S "$work/src/libzip" -B . \
    -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_GNUTLS=OFF \
    -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_COMMONCRYPTO=OFF \
    -DENABLE_WINDOWS_CRYPTO=ON -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF \
    -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
  cmake --build . -j"$jobs"
  cmake --install .
}

build_curl() {
  # OpenSSL does TLS; CURLSSLOPT_NATIVE_CA adds the Windows certificate store.
  build_dir curl
  cmake_cross -S "$work/src/curl" -B . \
    -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DOPENSSL_ROOT_DIR="$sdk" \
    -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DBUILD_CURL_EXE=OFF \
    -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
  cmake --build . -j"$jobs"
  cmake --install .
}

install_headers() {
  # cpp-httplib: Debian's Linux header is the declaration half of a compiled
  # library, so the SDK carries the full header-only one from the source.
  local v
  cp "$work/src/cpp-httplib/httplib.h" "$sdk/include/"
  v=$(sed -n 's/^#define CPPHTTPLIB_VERSION "\(.*\)"/\1/p' "$sdk/include/httplib.h")
  cat >"$sdk/lib/pkgconfig/cpp-httplib.pc" <<EOF
prefix=$sdk
includedir=\${prefix}/include

Name: cpp-httplib
Description: A C++ HTTP/HTTPS server and client library (header-only)
Version: $v
Requires: openssl
Libs: -lz -lws2_32 -lcrypt32
Cflags: -I\${includedir} -DCPPHTTPLIB_OPENSSL_SUPPORT -DCPPHTTPLIB_ZLIB_SUPPORT
EOF
  # nlohmann-json: the Linux package's headers and CMake package, unchanged.
  cp -r /usr/include/nlohmann "$sdk/include/"
  mkdir -p "$sdk/share/cmake"
  cp -r /usr/share/cmake/nlohmann_json "$sdk/share/cmake/"
  # zlib comes from Debian's libz-mingw-w64-dev; its DLL goes beside the rest.
  cp /usr/x86_64-w64-mingw32/lib/zlib1.dll "$sdk/bin/"
}

build_qt() {
  build_dir qt6-base
  cmake_cross -S "$work/src/qt6-base" -B . \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF \
    -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_harfbuzz=OFF \
    -DFEATURE_system_freetype=OFF -DFEATURE_system_jpeg=OFF -DFEATURE_system_png=OFF \
    -DFEATURE_tabletevent=OFF -DFEATURE_sql=OFF -DFEATURE_dbus=OFF \
    -DFEATURE_printsupport=OFF -DFEATURE_opengl=ON -DINPUT_opengl=desktop \
    -DFEATURE_openssl=OFF -DFEATURE_zstd=OFF -DFEATURE_icu=OFF
  cmake --build . -j"$jobs"
  cmake --install .
}

# The mingw runtime DLLs every C++ program of this SDK needs at run time.
copy_runtime() {
  local dll path
  for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
    path=$(x86_64-w64-mingw32-g++-posix -print-file-name="$dll")
    [ -f "$path" ] || path=/usr/x86_64-w64-mingw32/lib/$dll
    cp "$path" "$sdk/bin/"
  done
}

# Configures and links a program that finds every library as Corvane does.
check_sdk() {
  build_dir check
  cmake -G Ninja -S "$helpers/check" -B . \
    -DCMAKE_TOOLCHAIN_FILE="$sdk/lib/cmake/Qt6/qt.toolchain.cmake" -DCMAKE_BUILD_TYPE=Release
  cmake --build . -j"$jobs"
  # What a consumer reads must not point into the build folder (Qt's qmake
  # metadata, .prl and .pri, still names it and is not used by CMake).
  if grep -rIl --include='*.cmake' --include='*.pc' --include='*.txt' -- "$work" "$sdk"; then
    echo "the SDK's CMake or pkg-config files refer to the temporary build folder (above)"
    return 1
  fi
}

write_manifest() {
  # shellcheck disable=SC1091 # written by fetch_sources
  . "$work/versions.sh"
  local src
  {
    echo "Corvane Windows SDK (script key $key), built $(date -u +%Y-%m-%dT%H:%M:%SZ)"
    echo "toolchain: $(x86_64-w64-mingw32-g++-posix --version | head -n 1)"
    for src in openssl icu sqlite3 libzip curl cpp-httplib qt6-base; do
      if [ "${version[$src]}" = "${wanted[$src]}" ]; then
        echo "$src ${version[$src]}"
      else
        echo "$src ${version[$src]} (Linux build has ${wanted[$src]:-nothing installed}; not served)"
      fi
    done
    echo "nlohmann-json $(dpkg-query -W -f='${Version}' nlohmann-json3-dev) (Linux headers)"
    echo "zlib $(dpkg-query -W -f='${Version}' libz-mingw-w64-dev) (libz-mingw-w64-dev)"
    echo "usage: -DCMAKE_TOOLCHAIN_FILE=$sdk/lib/cmake/Qt6/qt.toolchain.cmake"
  } >"$marker.new"
  mv "$marker.new" "$marker"
}

echo "Building the Windows SDK into $sdk ($jobs jobs; log: $log)"
run_step "source index" "check that deb.debian.org is reachable, then rerun scripts/windows-sdk.sh" write_apt_config
run_step "source packages" "a Debian source package could not be downloaded or unpacked; rerun scripts/windows-sdk.sh" fetch_sources
# shellcheck disable=SC1091 # written by fetch_sources
. "$work/versions.sh"
for entry in "${sources[@]}"; do
  src=${entry%% *}
  note=""
  if [ "${version[$src]}" != "${wanted[$src]}" ]; then
    note=" (the Linux build has ${wanted[$src]:-none}, which the mirror no longer serves)"
  fi
  echo "    $src ${version[$src]}$note"
done
run_step "prepare" "$rerun" prepare_sdk
run_step "openssl" "$rerun" build_openssl
run_step "icu" "$rerun" build_icu
run_step "sqlite3" "$rerun" build_sqlite
run_step "libzip" "$rerun" build_libzip
run_step "curl" "$rerun" build_curl
run_step "headers and zlib" "$rerun" install_headers
run_step "qt6-base" "$rerun" build_qt
run_step "mingw runtime" "install g++-mingw-w64-x86-64-posix and rerun scripts/windows-sdk.sh" copy_runtime
run_step "check program" "the SDK does not serve a consumer yet; $rerun" check_sdk
write_manifest
mv "$log" "$sdk/build.log"
log="$sdk/build.log"
done_ok=1
echo "Built the Windows SDK in $(fmt_time $((SECONDS - started))), $(du -sh "$sdk" | cut -f1)"
finish
