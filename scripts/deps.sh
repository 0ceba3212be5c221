# Installs missing Debian packages: talvern_install_packages PKG...
# Uses apt-get as root, sudo otherwise; does nothing when all are present.
talvern_install_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  echo "Installing: ${missing[*]}" >&2
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq </dev/null
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
}

TALVERN_BUILD_PACKAGES=(g++ cmake make libvterm-dev)
# dpkg-dev computes the package's dependencies; groff-base lints the man pages.
TALVERN_PACKAGE_PACKAGES=(dpkg-dev file)
# The terminal's emulation tests run real full-screen programs.
TALVERN_SCREEN_TEST_PACKAGES=(vim less man-db nano whiptail dialog htop ncurses-bin)
TALVERN_TEST_PACKAGES=(googletest libgtest-dev libgmock-dev lrzsz ckermit gkermit socat tmux groff-base "${TALVERN_SCREEN_TEST_PACKAGES[@]}" "${TALVERN_PACKAGE_PACKAGES[@]}")
# libFuzzer comes with clang's runtime library.
TALVERN_FUZZ_PACKAGES=(clang libclang-rt-14-dev)
