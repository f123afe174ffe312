#!/usr/bin/env bash
# Brings a Debian 12 machine up to what Pellorin builds against: Debian packages, then SDL3 and
# Dear ImGui from Debian's source packages, unpacked and built once into a cache outside the
# checkout. A second run finds everything in place and does nothing slow.
# Writes "$PELLORIN_CACHE/deps.cmake", which the CMake configure step reads.
set -euo pipefail

CACHE=${PELLORIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/pellorin}
SDL_PIN=3.2.10+ds-1
IMGUI_PIN=1.92.2b+ds-1

PACKAGES=(
  build-essential cmake ninja-build pkg-config git xz-utils ca-certificates
  libopencv-dev opencv-doc
  googletest libgtest-dev libbenchmark-dev clang libclang-rt-14-dev
  libgl-dev libegl-dev libgl1-mesa-dri
  libx11-dev libxext-dev libxrandr-dev libxcursor-dev libxi-dev libxss-dev libxfixes-dev
  libxkbcommon-dev libdbus-1-dev libudev-dev
  libglib2.0-dev
  xvfb xauth xdotool zenity fonts-liberation2
  python3 python3-pandas # a strict JSON reader, and the README's pandas example, which tests run
  strace
  libcli11-dev # the batch program's command line
  parallel util-linux # the batch tests: shards under GNU parallel, a terminal under script
  tmux # the batch tests: a terminal of a set size whose screen tmux keeps and shows
  slurmctld slurmd slurm-client munge # batch.slurm: a one-machine Slurm cluster of its own
)

SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi

say() { printf 'setup: %s\n' "$*"; }

# --- Debian packages ---------------------------------------------------------------------------
missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  say "installing ${missing[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# --- SDL3 and Dear ImGui source packages -------------------------------------------------------
mkdir -p "$CACHE"
DEPS="$CACHE/deps.cmake"
if [ -f "$DEPS" ]; then
  sdl_prefix=$(sed -n 's/^set(PELLORIN_SDL3_PREFIX "\([^"]*\)".*/\1/p' "$DEPS")
  imgui_dir=$(sed -n 's/^set(PELLORIN_IMGUI_DIR "\([^"]*\)".*/\1/p' "$DEPS")
  if [ -f "$sdl_prefix/lib/cmake/SDL3/SDL3Config.cmake" ] && [ -f "$imgui_dir/imgui.cpp" ]; then
    say "dependencies cached in $CACHE"
    exit 0
  fi
fi

APTDIR="$CACHE/apt"
mkdir -p "$APTDIR/lists/partial" "$CACHE/src"
MIRROR=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
MIRROR=${MIRROR:-http://deb.debian.org/debian}
printf 'deb-src %s trixie main\ndeb-src %s sid main\n' "$MIRROR" "$MIRROR" >"$APTDIR/sources.list"
APT=(-o "Dir::Etc::SourceList=$APTDIR/sources.list" -o Dir::Etc::SourceParts=/dev/null
     -o "Dir::State::Lists=$APTDIR/lists" -o "Dir::Cache=$APTDIR/cache"
     -o APT::Sandbox::User=root)
say "reading Debian's source indexes (trixie, sid)"
apt-get "${APT[@]}" update -q >/dev/null

# Fetches package NAME from SUITE at the pinned VERSION, or at the suite's current one when the
# archive no longer holds the pin; prints the version it took.
fetch_source() {
  local name=$1 suite=$2 pin=$3 version
  cd "$CACHE/src"
  if apt-get "${APT[@]}" source --download-only "$name=$pin" >/dev/null 2>&1; then
    version=$pin
  else
    version=$(apt-get "${APT[@]}" showsrc "$name/$suite" 2>/dev/null | awk '/^Version:/{print $2; exit}')
    say "notice: $name $pin is no longer in $suite; using $version" >&2
    apt-get "${APT[@]}" source --download-only "$name=$version" >/dev/null
  fi
  printf '%s' "$version"
}

sdl_version=$(fetch_source libsdl3 trixie "$SDL_PIN")
imgui_version=$(fetch_source imgui sid "$IMGUI_PIN")
sdl_up=${sdl_version%%+*}; sdl_up=${sdl_up%%-*}
imgui_up=${imgui_version%%+*}; imgui_up=${imgui_up%%-*}

cd "$CACHE/src"
imgui_dir="$CACHE/src/imgui-$imgui_version"
if [ ! -f "$imgui_dir/imgui.cpp" ]; then
  rm -rf "$imgui_dir" && mkdir -p "$imgui_dir"
  tar xf "$(ls imgui_"${imgui_up}"*.orig.tar.* | head -1)" -C "$imgui_dir" --strip-components=1
fi

sdl_src="$CACHE/src/sdl3-$sdl_version"
sdl_prefix="$CACHE/sdl3-$sdl_version"
if [ ! -f "$sdl_prefix/lib/cmake/SDL3/SDL3Config.cmake" ]; then
  rm -rf "$sdl_src" && mkdir -p "$sdl_src"
  tar xf "$(ls libsdl3_"${sdl_up}"*.orig.tar.* | head -1)" -C "$sdl_src" --strip-components=1
  say "building SDL3 $sdl_version (once)"
  cmake -S "$sdl_src" -B "$CACHE/build-sdl3-$sdl_version" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DSDL_SHARED=ON -DSDL_STATIC=OFF -DSDL_TESTS=OFF -DSDL_EXAMPLES=OFF \
    -DSDL_AUDIO=OFF -DSDL_GPU=OFF -DSDL_CAMERA=OFF -DSDL_WAYLAND=OFF -DSDL_VULKAN=OFF \
    -DCMAKE_INSTALL_PREFIX="$sdl_prefix" >/dev/null
  ninja -C "$CACHE/build-sdl3-$sdl_version" install >/dev/null
fi

cat >"$DEPS" <<CMAKE
# Written by scripts/setup.sh: where the cached third-party builds live.
set(PELLORIN_SDL3_PREFIX "$sdl_prefix" CACHE PATH "")
set(PELLORIN_IMGUI_DIR "$imgui_dir" CACHE PATH "")
set(PELLORIN_SDL3_VERSION "$sdl_version" CACHE STRING "")
set(PELLORIN_IMGUI_VERSION "$imgui_version" CACHE STRING "")
CMAKE
say "SDL3 $sdl_version, Dear ImGui $imgui_version ready in $CACHE"
