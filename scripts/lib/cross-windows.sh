# shellcheck shell=bash
# Sourced by scripts/cross for TARGET windows, after scripts/lib/packages.sh
# and after it has installed the packages of the groups module and
# cross-windows.
#   zpx_cross_windows ME BUILD ROOT TRIPLET JOBS MODE [CTEST-ARGUMENT...]
#       builds the module DLL in BUILD (build/cross-windows, relative to the
#       top folder, the current one) against the stand-ins built as DLLs,
#       with Boost.Filesystem (and for MODE test GoogleTest) installed in
#       ROOT (absolute), for TRIPLET, with JOBS parallel jobs; checks it;
#       with MODE test runs the unit tests under wine64 (CTEST-ARGUMENTs go
#       to ctest as well); and prints the DLL's path last. ME names the
#       script in its messages. Exits 1 when a step fails.
# The functions beside it are its steps, and read its settings from it.
#
# Boost.Filesystem comes from Debian's own source package of the Boost the
# build machine has (boost1.74, the version of its libboost1.74-dev), fetched
# with a private apt configuration whose only sources are deb-src entries
# for the Debian archives the machine's apt already uses (build/cross-windows/apt),
# and kept in build/cross-windows/downloads. It is unpacked with dpkg-source
# (Debian's patches applied) and built, static, by Boost's own CMake with
# only Boost.Filesystem and the header-only libraries the project uses, into
# the target root. GoogleTest is built the same way from Debian's googletest
# sources (/usr/src/googletest). The wine prefix is build/cross-windows/wine;
# wine runs without a display and without its debug output.

# The Debian source package and version of the Boost headers the Linux builds
# use: boost1.74 and, say, 1.74.0+ds1-21.
boost_source() {
  local owner
  owner=$(dpkg-query -S /usr/include/boost/version.hpp 2>/dev/null | sed 's/: .*//') || true
  if [ -z "$owner" ]; then
    echo "$me: no Debian package owns /usr/include/boost/version.hpp; install libboost-dev" >&2
    exit 1
  fi
  dpkg-query -W -f='${source:Package} ${source:Version}\n' "$owner"
}

# fetch_boost_source PACKAGE VERSION: the .dsc and its files in
# $winebuild/downloads. Nothing of the machine's apt setup is changed: apt's
# lists, cache and sources for this live under $winebuild/apt.
fetch_boost_source() {
  local package=$1 version=$2 downloads=$winebuild/downloads apt=$winebuild/apt
  local dsc=$downloads/${package}_${version#*:}.dsc
  if [ -f "$dsc.fetched" ]; then
    return 0
  fi
  rm -rf "$apt"
  mkdir -p "$downloads" "$apt/state/lists/partial" "$apt/cache/archives/partial" \
    "$apt/sources.list.d" "$apt/preferences.d"
  : >"$apt/state/status"
  # The Debian archives the machine's own apt reads, as source entries.
  # shellcheck disable=SC2016 # apt's own format fields
  apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' \
    'Origin: Debian' 'Created-By: Packages' | sort -u |
    sed 's|^|deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] |' >"$apt/sources.list"
  if [ ! -s "$apt/sources.list" ]; then
    echo "$me: this machine's apt lists name no Debian archive (Origin: Debian): run apt-get update first" >&2
    exit 1
  fi
  cat >"$apt/apt.conf" <<EOF
Dir::State "$apt/state";
Dir::State::status "$apt/state/status";
Dir::Cache "$apt/cache";
Dir::Etc::sourcelist "$apt/sources.list";
Dir::Etc::sourceparts "$apt/sources.list.d";
Dir::Etc::preferences "$apt/preferences";
Dir::Etc::preferencesparts "$apt/preferences.d";
EOF
  # As root, apt hands downloads to its _apt user, which cannot write here.
  if [ "$(id -u)" -eq 0 ]; then
    echo 'APT::Sandbox::User "root";' >>"$apt/apt.conf"
  fi
  echo "$me: fetching Debian's source lists into $build/apt"
  if ! APT_CONFIG=$apt/apt.conf apt-get update -qq >"$apt/update.log" 2>&1; then
    cat "$apt/update.log" >&2
    echo "$me: could not read Debian's source lists (see above; sources: $build/apt/sources.list)" >&2
    exit 1
  fi
  echo "$me: downloading Debian's source package $package $version into $build/downloads"
  if ! (cd "$downloads" && APT_CONFIG=$apt/apt.conf apt-get source --download-only -qq "$package=$version") \
    >"$apt/source.log" 2>&1; then
    cat "$apt/source.log" >&2
    echo "$me: could not download $package $version, the Boost of this machine's libboost1.74-dev" >&2
    exit 1
  fi
  touch "$dsc.fetched"
}

# build_boost: Boost.Filesystem for MinGW-w64 in $root, once per version.
build_boost() {
  local package version
  read -r package version < <(boost_source)
  local stamp=$root/.boost-$version
  if [ -f "$stamp" ]; then
    return 0
  fi
  fetch_boost_source "$package" "$version"
  local src=$winebuild/boost-source work=$winebuild/boost-build log=$winebuild/boost.log
  rm -rf "$src" "$work" "$root"
  echo "$me: unpacking $package $version with Debian's patches (log: $build/boost.log)"
  # The archive's signature was checked by apt; dpkg-source checks the
  # files against the .dsc.
  if ! dpkg-source -x "$winebuild/downloads/${package}_${version#*:}.dsc" "$src" >"$log" 2>&1; then
    cat "$log" >&2
    echo "$me: could not unpack $package $version" >&2
    exit 1
  fi
  echo "$me: building Boost.Filesystem $version for $triplet"
  if ! { cmake -S "$src" -B "$work" --toolchain "$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DBOOST_ENABLE_CMAKE=ON '-DBOOST_INCLUDE_LIBRARIES=filesystem;function' \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX="$root" &&
    cmake --build "$work" -j "$jobs" && cmake --install "$work"; } >>"$log" 2>&1; then
    tail -n 30 "$log" >&2
    echo "$me: building Boost.Filesystem for $triplet failed (log: $build/boost.log)" >&2
    exit 1
  fi
  # Only the installed library and headers are used from here on.
  rm -rf "$src" "$work"
  touch "$stamp"
}

# build_googletest: GoogleTest and GoogleMock for MinGW-w64 in $root, from
# Debian's googletest sources.
build_googletest() {
  local version
  version=$(dpkg-query -W -f='${Version}' googletest)
  local stamp=$root/.googletest-$version work=$winebuild/googletest-build log=$winebuild/googletest.log
  if [ -f "$stamp" ]; then
    return 0
  fi
  echo "$me: building GoogleTest $version for $triplet (log: $build/googletest.log)"
  rm -rf "$work"
  if ! { cmake -S /usr/src/googletest -B "$work" --toolchain "$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=OFF -DCMAKE_INSTALL_PREFIX="$root" &&
    cmake --build "$work" -j "$jobs" && cmake --install "$work"; } >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    echo "$me: building GoogleTest for $triplet failed (log: $build/googletest.log)" >&2
    exit 1
  fi
  rm -rf "$work"
  touch "$stamp"
}

# init_wine: the wine prefix, made once; without Wine's .NET and HTML
# engines, which its first start would otherwise offer to download.
init_wine() {
  if [ -f "$winebuild/wine/.made" ]; then
    return 0
  fi
  rm -rf "$winebuild/wine"
  echo "$me: making the wine prefix $build/wine"
  if ! "${wine_env[@]}" WINEDLLOVERRIDES='mscoree,mshtml=' "$wine" wineboot --init \
    >"$winebuild/wineboot.log" 2>&1; then
    cat "$winebuild/wineboot.log" >&2
    echo "$me: wineboot could not make $build/wine" >&2
    exit 1
  fi
  "${wine_env[@]}" "$wineserver" -w
  touch "$winebuild/wine/.made"
}

zpx_cross_windows() {
  local me=$1 build=$2 root=$3 triplet=$4 jobs=$5 mode=$6
  shift 6
  local ctest_arguments=("$@")
  local wine=/usr/lib/wine/wine64 wineserver=/usr/lib/wine/wineserver
  local toolchain=$PWD/cmake/toolchains/$triplet.cmake winebuild=$PWD/$build
  # Runs wine for the build's prefix: no display, no debug output.
  local wine_env=(env -u DISPLAY "WINEPREFIX=$winebuild/wine" WINEDEBUG=-all)
  local settings=() targets=() beside=() lib emulator library imports tls notifications missing dll status

  build_boost
  settings=(-DZPX_BUILD_SIM=OFF -DZPX_BUILD_BENCH=OFF -DZPX_COMPILE_ONLY=OFF)
  targets=(zpx_ta_backup_restore)
  if [ "$mode" = test ]; then
    zpx_require_packages cross-windows-test
    build_googletest
    # ctest runs every test program with wine (the emulator), also to list
    # the tests a program holds.
    emulator=$(IFS=';' && echo "${wine_env[*]};$wine")
    settings+=(-DZPX_BUILD_TESTS=ON "-DCMAKE_CROSSCOMPILING_EMULATOR=$emulator")
    # The unit tests, and the probes of the platform's libraries that the
    # build test build.platform_probes_cover_module reads.
    targets+=(zpx_unit_tests)
    for lib in vor2 ao zpx_connector vots_connector kep2i diagnostics lang; do
      targets+=("zpx_platform_probe_$lib")
    done
  else
    settings+=(-DZPX_BUILD_TESTS=OFF)
  fi

  echo "$me: configuring $build for $triplet"
  cmake -S . -B "$build" --toolchain "$toolchain" -DZPX_TARGET_ROOT="$root" \
    -DCMAKE_BUILD_TYPE=Release -DZPX_WERROR=ON "${settings[@]}" >"$build/configure.log" 2>&1 || {
    cat "$build/configure.log" >&2
    echo "$me: configuring $build failed (log above: $build/configure.log)" >&2
    exit 1
  }
  echo "$me: building ${targets[*]}"
  cmake --build "$build" --target "${targets[@]}" -j "$jobs" || {
    echo "$me: building ${targets[*]} for windows failed" >&2
    exit 1
  }

  library=$build/bin/libzpx_ta_backup_restore.dll
  # The build checked the export already; a DLL left from an earlier build is
  # checked here all the same.
  cmake -DOBJDUMP="$triplet-objdump" -DLIBRARY="$library" -P cmake/check_exports.cmake || exit 1
  if ! "$triplet-nm" --defined-only "$library" | grep ' T DllMain$' >/dev/null; then
    echo "$me: $library defines no DllMain" >&2
    exit 1
  fi
  # The DLLs it imports, and from KERNEL32.dll the functions.
  imports=$("$triplet-objdump" -p "$library" | awk '
    /^\tDLL Name: / { dll = $3; print "dll " dll; next }
    dll == "KERNEL32.dll" && /^\t[0-9a-f]+\t +[0-9]+ +[A-Za-z_]/ { print "kernel32 " $3 }')
  if ! grep -qx 'kernel32 DisableThreadLibraryCalls' <<<"$imports"; then
    echo "$me: $library does not call DisableThreadLibraryCalls: its DllMain must switch off thread notifications" >&2
    exit 1
  fi
  # Windows refuses DisableThreadLibraryCalls for a DLL with a TLS directory,
  # which MinGW-w64 gives every DLL it links: the thread notifications then
  # keep coming, and DllMain returns at once for them (README).
  tls=$("$triplet-objdump" -p "$library" | sed -n 's/^Entry 9 [0-9a-f]* \([0-9a-f]*\) Thread Storage Directory.*/\1/p')
  if [ -n "$tls" ] && [ "$((16#$tls))" -ne 0 ]; then
    notifications="it has a TLS directory, so Windows keeps sending the thread notifications, which DllMain ignores"
  else
    notifications="it has no TLS directory, so Windows switches thread notifications off"
  fi
  # Every DLL it needs is Windows' own or lies beside it: the platform's
  # libraries (here the stand-ins) and the MinGW-w64 runtime.
  missing=''
  while read -r dll; do
    case "$dll" in
      KERNEL32.dll | msvcrt.dll | ADVAPI32.dll) ;;
      *)
        beside+=("$dll")
        [ -f "$build/bin/$dll" ] || missing="$missing $dll"
        ;;
    esac
  done < <(sed -n 's/^dll //p' <<<"$imports")
  if [ -n "$missing" ]; then
    echo "$me: $library needs DLLs that are neither Windows' own nor beside it:$missing" >&2
    exit 1
  fi
  echo "$me: windows DLL: exports GetVor2Module alone; its DllMain asks for no thread notifications:" \
    "$notifications; beside it:" "${beside[@]}"

  if [ "$mode" = test ]; then
    init_wine
    # One wine server, and wine's own background programs (services.exe,
    # explorer.exe ...), for the whole run: a test program that starts while
    # the server of the one before is ending fails to start, and background
    # programs started by a test program keep its output open, so that ctest
    # waits for them. wineboot starts them here, with its log for their
    # output. They are ended below, or end a minute after the last program if
    # this script is stopped.
    "${wine_env[@]}" "$wineserver" -k 2>/dev/null || true
    "${wine_env[@]}" "$wineserver" -p60
    "${wine_env[@]}" "$wine" wineboot </dev/null >>"$winebuild/wineboot.log" 2>&1
    # The unit tests under wine; and the build tests, natively, among them the
    # integrator's build against the stand-ins staged as the controller's
    # platform (DLLs and import libraries) and the DLL's exports.
    echo "$me: running the unit tests under wine64 and the build tests (ctest -L '^(unit|build)\$')"
    status=0
    ctest --test-dir "$build" -L '^(unit|build)$' -j "$jobs" --output-on-failure --no-tests=error \
      "${ctest_arguments[@]}" || status=$?
    "${wine_env[@]}" "$wineserver" -k
    # What a test skipped on Windows gives as its reason.
    awk '/: Skipped$/ { getline reason; next }
         /^\[  SKIPPED \] [^ ]+ \([0-9]+ ms\)$/ { print "skipped: " $4 ": " reason }' "$build/Testing/Temporary/LastTest.log"
    if [ "$status" -ne 0 ]; then
      echo "$me: tests failed ($me windows --test reruns them, -- -R REGEX some of them)" >&2
      exit 1
    fi
  fi
  echo "$PWD/$library"
}
