# Sourced by the Windows scripts: one wine prefix and one wine server for the
# whole run, on a virtual X server of its own, with the Qt and mingw runtime
# DLLs on wine's search path.
#   wine_env_init PREFIX QT_PREFIX [DESKTOP_SIZE]   (default 1920x1200)
# exports MORVANE_WINE, MORVANE_WINESERVER, WINEPREFIX, WINEPATH, DISPLAY.

wine_env_init() {
  local prefix=$1 qt=$2 desktop=${3:-1920x1200} w s
  MORVANE_WINE=""
  for w in /usr/lib/wine/wine64 "$(command -v wine64 || true)" "$(command -v wine || true)"; do
    if [ -n "$w" ] && [ -x "$w" ]; then MORVANE_WINE=$w; break; fi
  done
  [ -n "$MORVANE_WINE" ] || { echo "wine64 not found" >&2; return 1; }
  MORVANE_WINESERVER=""
  for s in /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver "$(command -v wineserver || true)"; do
    if [ -n "$s" ] && [ -x "$s" ]; then MORVANE_WINESERVER=$s; break; fi
  done
  [ -n "$MORVANE_WINESERVER" ] || { echo "wineserver not found" >&2; return 1; }
  export MORVANE_WINE MORVANE_WINESERVER

  export WINEPREFIX=$prefix
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko install prompts
  # Qt's DLLs, then the mingw runtime (libstdc++, libgcc, winpthread).
  local gcc_dlls
  gcc_dlls=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")
  export WINEPATH="$(winepath_of "$qt/bin");$(winepath_of "$gcc_dlls");$(winepath_of /usr/x86_64-w64-mingw32/lib)"
  unset WAYLAND_DISPLAY

  # The fonts wine may take from the host: DejaVu, and Symbola for the
  # buttons' symbols. Colour-bitmap fonts such as Noto Color Emoji give wine's
  # GDI no outline metrics, which Qt's font engine did not take (see
  # scripts/windows/qt-*.patch), and wine ignores <rejectfont>, so the list
  # names folders rather than leaving fonts out. Symbola is unpacked from its
  # Debian package into a cache of ours, not installed: installed, it would
  # take the place of the colour emoji in the user's own Linux programs.
  local symbola="${XDG_CACHE_HOME:-$HOME/.cache}/morvane/wine-fonts"
  if [ ! -f "$symbola/Symbola_hint.ttf" ]; then
    local tmp
    tmp=$(mktemp -d)
    if (cd "$tmp" && apt-get download -q fonts-symbola >/dev/null 2>&1) &&
       dpkg-deb -x "$tmp"/fonts-symbola_*.deb "$tmp/x"; then
      mkdir -p "$symbola"
      cp "$tmp"/x/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf "$symbola/"
    else
      echo "could not fetch fonts-symbola: the buttons' symbols show as boxes under wine" >&2
    fi
    rm -rf "$tmp"
  fi
  local fonts_conf="$(dirname "$prefix")/wine-fonts.conf"
  mkdir -p "$(dirname "$prefix")"
  cat >"$fonts_conf" <<EOT
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <dir>/usr/share/fonts/truetype/dejavu</dir>
  <dir>$symbola</dir>
  <cachedir>$(dirname "$prefix")/fontconfig-cache</cachedir>
</fontconfig>
EOT
  export FONTCONFIG_FILE=$fonts_conf

  # A virtual X server of our own: the window tests and the end-to-end tests
  # need one, and must never reach the user's desktop.
  local fifo
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  Xvfb -displayfd 7 -screen 0 "${desktop}x24" -nolisten tcp 7>"$fifo" >/dev/null 2>&1 &
  MORVANE_XVFB_PID=$!
  local number
  read -r number <"$fifo"
  rm -f "$fifo"
  export DISPLAY=":$number"
  trap wine_env_stop EXIT

  mkdir -p "$(dirname "$prefix")"
  if [ ! -f "$prefix/system.reg" ]; then
    echo "creating the wine prefix $prefix" >&2
    "$MORVANE_WINE" wineboot --init >/dev/null 2>&1 || true
    "$MORVANE_WINESERVER" -w
  fi
  "$MORVANE_WINESERVER" -p
  # All windows inside one wine desktop of the screen's size: without a
  # window manager, wine cannot maximize a window on the bare X server. It is
  # 1200 px high because the window tests size the window to 1080 px, which
  # with wine's title bar and frame would not fit on a 1080 px desktop.
  "$MORVANE_WINE" reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1
  "$MORVANE_WINE" reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d "$desktop" /f >/dev/null 2>&1
  # Windows' own UI font is not in wine: stand in the font Linux uses for it,
  # so that the window has the metrics it has on Windows and on Linux.
  "$MORVANE_WINE" reg add 'HKCU\Software\Wine\Fonts\Replacements' /v 'Segoe UI' /d 'DejaVu Sans' /f >/dev/null 2>&1
  # The desktop and font settings are read when wine's services start:
  # restart them.
  "$MORVANE_WINESERVER" -k >/dev/null 2>&1 || true
  "$MORVANE_WINESERVER" -w
  "$MORVANE_WINESERVER" -p
  # Start wine's own services now, away from CTest's pipes: a service started
  # by the first test would inherit its output and keep CTest waiting.
  "$MORVANE_WINE" wineboot >/dev/null 2>&1 </dev/null || true
}

# A Unix path as wine sees it (wine maps / to drive Z:).
winepath_of() { printf 'Z:%s' "${1//\//\\}"; }

wine_env_stop() {
  "$MORVANE_WINESERVER" -k >/dev/null 2>&1 || true
  kill "$MORVANE_XVFB_PID" 2>/dev/null || true
}
