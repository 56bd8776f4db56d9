# Sourced by every CI step and by fuzz/run.sh: moves to the project's root,
# so a step runs the same from any folder, names the clang version that CI
# builds with and how many jobs a build, a test run or an analysis runs at
# once, and installs the Debian packages that a step needs.

cd "$(dirname "${BASH_SOURCE[0]}")/.." || exit 1

# The one clang that CI uses: the fuzzer, the static checks and a build.
clang_version=14

# How many compilers, tests or analysers run at once: UDP_CLIENT_JOBS, or
# the figure of CMakePresets.json, where the hidden build preset "parallel"
# and test preset "suite" give it to every other preset. JSON has no
# reference, so the test preset repeats the figure; every "jobs" there must
# be the same.
if [ -n "${UDP_CLIENT_JOBS-}" ]; then
  jobs=$UDP_CLIENT_JOBS
else
  jobs=$(sed -n 's/.*"jobs": *\([0-9][0-9]*\).*/\1/p' CMakePresets.json | sort -u)
  if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
    echo "CMakePresets.json gives no one job count ('${jobs//$'\n'/', '}'): every \"jobs\" there" \
      "needs the same figure" >&2
    exit 1
  fi
fi

# Installs those of the given Debian packages that this machine lacks; a fresh
# machine has few of them. Returns apt-get's status.
install_missing() {
  local package missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "installing ${missing[*]}"
  # Steps that run side by side (.ci/run) take turns: apt-get holds dpkg's
  # lock, and a second one would fail on it rather than wait.
  flock .ci/common.sh sh -c 'apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null' sh "${missing[@]}"
}
