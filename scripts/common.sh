# Shared by the scripts in this folder (sourced, not run).
#
# Build folders and parallelism can be moved with the environment:
#   BRANTEL_BUILD_DIR    Linux Debug build with unit tests (default: build)
#   BRANTEL_RELEASE_DIR  Linux Release build (default: build-release)
#   BRANTEL_WINDOWS_DIR  Windows cross build (default: build-windows)
#   BRANTEL_JOBS         parallel compile jobs (default: 2)

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$REPO"

BUILD_DIR=${BRANTEL_BUILD_DIR:-build}
RELEASE_DIR=${BRANTEL_RELEASE_DIR:-build-release}
WINDOWS_DIR=${BRANTEL_WINDOWS_DIR:-build-windows}
JOBS=${BRANTEL_JOBS:-2}

# build_preset PRESET DIR [TARGET...]: configures DIR from a preset of
# CMakePresets.json (once; later builds regenerate by themselves) and
# builds it.
build_preset() {
  local preset=$1 dir=$2
  shift 2
  if [[ ! -f $dir/build.ninja ]]; then
    cmake --preset "$preset" -B "$dir" || return
  fi
  local targets=()
  (($#)) && targets=(--target "$@")
  cmake --build "$dir" -j "$JOBS" "${targets[@]}"
}

# abs PATH: PATH made absolute (relative to the repository).
abs() {
  case $1 in
    /*) echo "$1" ;;
    *) echo "$REPO/$1" ;;
  esac
}
