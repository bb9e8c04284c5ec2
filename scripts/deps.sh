#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; runs apt-get only
# when something is missing, so repeated runs stay fast and offline.
set -euo pipefail

CLIENT_PACKAGES=(
  cmake ninja-build g++ clang pkg-config ccache
  qt6-base-dev qt6-declarative-dev qt6-webengine-dev qt6-pdf-dev qt6-svg-dev
  qt6-httpserver-dev qt6-websockets-dev qt6-positioning-dev qt6-image-formats-plugins
  qt6-tools-dev libqt6opengl6-dev qcoro-qt6-dev qtkeychain-qt6-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qtqml-workerscript qml6-module-qtquick-templates
  qml6-module-qtquick-dialogs qml6-module-qt-labs-folderlistmodel qml6-module-qtwebengine qml6-module-qttest
  libssl-dev openssl libgumbo-dev libzip-dev libminizip-dev libetpan-dev libsasl2-modules libicu-dev libqrencode-dev
  libcpp-httplib-dev libcurl4-gnutls-dev zlib1g-dev libgmime-3.0-dev
  # Opened by the program when first needed, not linked: named here so they
  # stay installed whatever pulls in the development packages.
  libcurl4 libssl3 libetpan20 libgumbo1 libgmime-3.0-0 libzip4 libminizip1 libqrencode4
  fonts-noto-cjk fonts-material-design-icons-iconfont
  # Qt's own texts (file dialogs, context menus) in Chinese.
  qt6-translations-l10n
)
TEST_PACKAGES=(
  xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools libnss3-tools
  dovecot-imapd python3-aiosmtpd imagemagick unzip time zbar-tools
  libgtest-dev libgmock-dev googletest clang libclang-rt-14-dev
  desktop-file-utils appstream qt6-declarative-dev-tools qml6-module-qtqml qml6-module-qtqml-models python3
  # The screen-reader walk over the accessibility bus.
  at-spi2-core python3-pyatspi
)
HELPER_PACKAGES=(
  mingw-w64 g++-mingw-w64-x86-64-posix libz-mingw-w64-dev libgcrypt-mingw-w64-dev
  libgcrypt20-dev zlib1g-dev wine wine64 osslsigncode openssl
)

want=("${CLIENT_PACKAGES[@]}")
case "${1:-all}" in
  client) ;;
  # What scripts/run.sh needs to show the client on a virtual screen.
  virtual-screen) want=(xvfb imagemagick) ;;
  all) want+=("${TEST_PACKAGES[@]}" "${HELPER_PACKAGES[@]}") ;;
  *) echo "usage: $0 [client|virtual-screen|all]" >&2; exit 2 ;;
esac

missing=()
for p in "${want[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  $SUDO apt-get update -qq
  # The dovecot packages start a system service on install; that is harmless,
  # the tests run their own instance on loopback ports.
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
