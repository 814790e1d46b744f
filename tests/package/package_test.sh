#!/usr/bin/env bash
# The packaging tests, one step per call, run by ctest (tests/package/CMakeLists.txt):
#   package_test.sh install|find_package|pkg_config|deb|shared_library|agent_units
# Settings come from the environment: ORVANE_BUILD (the built tree),
# ORVANE_SOURCE, ORVANE_WORK (this test's scratch folder), ORVANE_VERSION,
# ORVANE_CXX, ORVANE_GENERATOR, ORVANE_LAUNCHER and ORVANE_SANITIZE.
set -euo pipefail
step="$1"
build="$ORVANE_BUILD"
work="$ORVANE_WORK"
app_src="$ORVANE_SOURCE/tests/package/app"
prefix="$work/prefix"
san_flags=""
[ -n "${ORVANE_SANITIZE:-}" ] && san_flags="-fsanitize=$ORVANE_SANITIZE -fno-omit-frame-pointer"

fail() { echo "FAIL: $*" >&2; exit 1; }
expect_file() { [ -e "$1" ] || fail "missing $1"; }
# expect_line <file> <fixed text>: the file has a line with that text in it.
expect_in() { grep -qF -- "$2" "$1" || { cat "$1" >&2; fail "no \"$2\" in $1"; }; }

# Runs the application built against the installed runtime; it must answer
# its own "/run" and report the run.
run_app() {
  local exe="$1" out="$1.out"
  "$exe" >"$out" 2>"$out.err" || { cat "$out" "$out.err" >&2; fail "$exe failed"; }
  expect_in "$out" "version $ORVANE_VERSION"
  expect_in "$out" "ran hello"
}

# find_package: configures and builds the application against <prefix>.
build_with_cmake() {
  local pfx="$1" dir="$2"
  rm -rf "$dir"
  local args=(-S "$app_src" -B "$dir" -G "$ORVANE_GENERATOR" -DCMAKE_BUILD_TYPE=RelWithDebInfo
              -DCMAKE_CXX_COMPILER="$ORVANE_CXX" -DCMAKE_PREFIX_PATH="$pfx"
              -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
              -DORVANE_EXPECTED_VERSION="$ORVANE_VERSION" -DCMAKE_CXX_FLAGS="$san_flags")
  [ -n "${ORVANE_LAUNCHER:-}" ] && args+=(-DCMAKE_CXX_COMPILER_LAUNCHER="$ORVANE_LAUNCHER")
  cmake "${args[@]}" >"$dir.log" 2>&1 || { cat "$dir.log" >&2; fail "configure against $pfx"; }
  cmake --build "$dir" >>"$dir.log" 2>&1 || { cat "$dir.log" >&2; fail "build against $pfx"; }
  run_app "$dir/package_app"
}

# pkg-config: one plain compiler line, with the flags the .pc file gives.
build_with_pkg_config() {
  local pfx="$1" dir="$2"
  rm -rf "$dir" && mkdir -p "$dir"
  export PKG_CONFIG_PATH="$(dirname "$(find "$pfx" -name orvane-executor.pc)")"
  [ "$(pkg-config --modversion orvane-executor)" = "$ORVANE_VERSION" ] || fail "pkg-config version"
  pkg-config --static --libs orvane-executor >"$dir/static-libs"
  expect_in "$dir/static-libs" "-lcurl"
  expect_in "$dir/static-libs" "-pthread"
  local flags
  flags="$(pkg-config --cflags --libs orvane-executor)"
  # shellcheck disable=SC2086  # the flags are words
  "$ORVANE_CXX" -std=c++20 $san_flags "$app_src/main.cc" -o "$dir/package_app" $flags \
    >"$dir/compile.log" 2>&1 || { cat "$dir/compile.log" >&2; fail "compile: $flags"; }
  run_app "$dir/package_app"
}

case "$step" in
  install)
    rm -rf "$prefix"
    cmake --install "$build" --prefix "$prefix" >"$work/install.log"
    for f in include/orvane/executor.h include/orvane/version.h lib/liborvane-executor.a \
             lib/cmake/orvane-executor/orvane-executor-config.cmake \
             lib/cmake/orvane-executor/orvane-executor-config-version.cmake \
             lib/pkgconfig/orvane-executor.pc \
             share/doc/orvane-executor/README.md share/doc/orvane-executor/LICENSE \
             share/doc/orvane-executor/docs/agent.md; do
      expect_file "$prefix/$f"
    done
    if [ -e "$build/orvane-demo" ]; then expect_file "$prefix/bin/orvane-demo"; fi
    if [ -e "$build/agent/orvane-agent" ]; then
      for f in bin/orvane-agent lib/systemd/system/orvane-agent.service \
               lib/systemd/system/orvane-agent@.service lib/sysusers.d/orvane-agent.conf \
               share/doc/orvane-executor/agent.toml; do
        expect_file "$prefix/$f"
      done
    fi
    # Only the public headers: nothing from src/.
    [ -z "$(find "$prefix/include" -name '*.h' ! -path '*/include/orvane/*')" ] || fail "stray headers"
    ;;
  find_package) build_with_cmake "$prefix" "$work/find_package" ;;
  pkg_config) build_with_pkg_config "$prefix" "$work/pkg_config" ;;
  deb)
    rm -rf "$work/deb"
    (cd "$build" && cpack -G DEB -B "$work/deb" >"$work/cpack.log" 2>&1) ||
      { cat "$work/cpack.log" >&2; fail "cpack"; }
    runtime="$work/deb/orvane-executor_${ORVANE_VERSION}_$(dpkg --print-architecture).deb"
    dev="$work/deb/orvane-executor-dev_${ORVANE_VERSION}_$(dpkg --print-architecture).deb"
    expect_file "$runtime"
    expect_file "$dev"
    dpkg-deb -f "$runtime" Package Version Depends >"$work/runtime.control"
    expect_in "$work/runtime.control" "Package: orvane-executor"
    expect_in "$work/runtime.control" "Version: $ORVANE_VERSION"
    expect_in "$work/runtime.control" "libcurl4"
    dpkg-deb -f "$dev" Package Version Depends >"$work/dev.control"
    expect_in "$work/dev.control" "Package: orvane-executor-dev"
    expect_in "$work/dev.control" "orvane-executor (= $ORVANE_VERSION)"
    expect_in "$work/dev.control" "libcurl4-openssl-dev | libcurl-dev"
    dpkg-deb -c "$runtime" >"$work/runtime.files"
    expect_in "$work/runtime.files" "./usr/bin/orvane-demo"
    expect_in "$work/runtime.files" "./usr/share/doc/orvane-executor/LICENSE"
    if [ -e "$build/agent/orvane-agent" ]; then
      for f in bin/orvane-agent lib/systemd/system/orvane-agent.service \
               lib/systemd/system/orvane-agent@.service lib/sysusers.d/orvane-agent.conf \
               share/doc/orvane-executor/agent.toml; do
        expect_in "$work/runtime.files" "./usr/$f"
      done
      rm -rf "$work/runtime-root" && mkdir -p "$work/runtime-root"
      dpkg-deb -x "$runtime" "$work/runtime-root"
      expect_in "$work/runtime-root/usr/lib/systemd/system/orvane-agent.service" \
        "ExecStart=/usr/bin/orvane-agent run /etc/orvane-agent/agent.toml"
      dpkg-deb -e "$runtime" "$work/runtime-control"
      expect_in "$work/runtime-control/postinst" "systemd-sysusers /usr/lib/sysusers.d/orvane-agent.conf"
      expect_file "$work/runtime-control/prerm"
    fi
    dpkg-deb -c "$dev" >"$work/dev.files"
    for f in include/orvane/executor.h include/orvane/version.h lib/liborvane-executor.a \
             lib/cmake/orvane-executor/orvane-executor-config.cmake lib/pkgconfig/orvane-executor.pc; do
      expect_in "$work/dev.files" "./usr/$f"
    done
    if grep -qF -- "./usr/bin/" "$work/dev.files"; then fail "programs in the development package"; fi
    # The unpacked development package works where it lands.
    rm -rf "$work/root" && mkdir -p "$work/root"
    dpkg-deb -x "$dev" "$work/root"
    build_with_cmake "$work/root/usr" "$work/deb_find_package"
    ;;
  shared_library)
    shared="$work/shared-build"
    args=(-S "$ORVANE_SOURCE" -B "$shared" -G "$ORVANE_GENERATOR" -DCMAKE_BUILD_TYPE=RelWithDebInfo
          -DCMAKE_CXX_COMPILER="$ORVANE_CXX" -DBUILD_SHARED_LIBS=ON
          -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_DEMO=OFF -DORVANE_BUILD_EXAMPLE=OFF
          -DORVANE_BUILD_AGENT=OFF)
    [ -n "${ORVANE_LAUNCHER:-}" ] && args+=(-DCMAKE_CXX_COMPILER_LAUNCHER="$ORVANE_LAUNCHER")
    cmake "${args[@]}" >"$work/shared.log" 2>&1 || { cat "$work/shared.log" >&2; fail "configure"; }
    cmake --build "$shared" --target orvane_executor --parallel 2 >>"$work/shared.log" 2>&1 ||
      { cat "$work/shared.log" >&2; fail "build"; }
    rm -rf "$work/shared-prefix"
    cmake --install "$shared" --prefix "$work/shared-prefix" >>"$work/shared.log"
    lib="$(find "$work/shared-prefix" -name 'liborvane-executor.so.*.*.*')"
    [ -n "$lib" ] || fail "no shared library installed"
    soname="liborvane-executor.so.$(echo "$ORVANE_VERSION" | cut -d. -f1-2)"
    readelf -d "$lib" | grep -q "Library soname: \[$soname\]" || fail "soname is not $soname"
    expect_file "$(dirname "$lib")/$soname"
    # Exported: the public API; hidden: orvane::internal, Boost, standard templates.
    nm -DC --defined-only "$lib" | sed 's/^[0-9a-f]* [A-Za-z] //' >"$work/exported"
    for sym in "orvane::NewExecutor(" "orvane::SetLogger(" "orvane::DefaultExecutorPort" \
               "typeinfo for orvane::Logger" "typeinfo for orvane::Executor"; do
      expect_in "$work/exported" "$sym"
    done
    if grep -v -E '^((vtable|VTT|typeinfo|typeinfo name|guard variable) for |(non-)?virtual thunk to )?orvane::' \
         "$work/exported" | grep -v -E '^_(init|fini)$' >"$work/unexpected"; then
      head -20 "$work/unexpected" >&2; fail "symbols outside namespace orvane are exported"
    fi
    if grep -F -- "orvane::internal::" "$work/exported" >"$work/unexpected"; then
      head -20 "$work/unexpected" >&2; fail "internal symbols are exported"
    fi
    export LD_LIBRARY_PATH="$(dirname "$lib")"
    build_with_cmake "$work/shared-prefix" "$work/shared_find_package"
    build_with_pkg_config "$work/shared-prefix" "$work/shared_pkg_config"
    ;;
  agent_units)
    # The installed units as systemd reads them (the template through an
    # instance), and the example settings as the agent reads them.
    command -v systemd-analyze >/dev/null || { echo "no systemd-analyze: skipped"; exit 77; }
    units="$prefix/lib/systemd/system"
    rm -rf "$work/units" && mkdir -p "$work/units"
    cp "$units/orvane-agent.service" "$units/orvane-agent@.service" "$work/units/"
    ln -s orvane-agent@.service "$work/units/orvane-agent@batch.service"
    for unit in orvane-agent.service orvane-agent@batch.service; do
      systemd-analyze verify "$work/units/$unit" >"$work/verify.log" 2>&1 ||
        { cat "$work/verify.log" >&2; fail "systemd-analyze verify $unit"; }
      [ ! -s "$work/verify.log" ] || { cat "$work/verify.log" >&2; fail "$unit: warnings"; }
    done
    for key in Type=notify User=orvane-agent LogsDirectory=orvane-agent ConfigurationDirectory=orvane-agent \
               NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes KillMode=mixed \
               TimeoutStopSec=; do
      expect_in "$units/orvane-agent.service" "$key"
      expect_in "$units/orvane-agent@.service" "$key"
    done
    expect_in "$units/orvane-agent@.service" "run /etc/orvane-agent/%i.toml"
    expect_in "$units/orvane-agent@.service" "LogsDirectory=orvane-agent/%i"
    # The example names files of a real host; every other key must be good.
    "$prefix/bin/orvane-agent" check "$prefix/share/doc/orvane-executor/agent.toml" \
      >"$work/example.out" 2>&1 && fail "the example's files exist here?"
    if grep -v -E ': (no such file|no such folder|no such program): ' "$work/example.out"; then
      fail "the example has faults beyond files missing here"
    fi
    ;;
  *) fail "unknown step $step" ;;
esac
echo "ok: $step"
