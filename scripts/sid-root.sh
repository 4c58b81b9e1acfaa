#!/usr/bin/env bash
# A Debian unstable (sid) root file system under build/sid-root, for the CPython versions that
# this machine's release does not package (scripts/python-versions.sh says which). Needs root.
#
#   bash scripts/sid-root.sh setup          make the root, or bring an existing one up to date
#   bash scripts/sid-root.sh run CMD ARG..  run CMD in the root, from the same working directory
#   bash scripts/sid-root.sh path           print the root's path
#   bash scripts/sid-root.sh mirror         print the Debian mirror it uses (empty: debootstrap's)
#
# KEM_SID_ARCH=arm64 picks another Debian architecture: its root is build/sid-root-arm64, made
# with debootstrap --arch=arm64 and run through qemu-user (Debian's qemu-user-static, which
# registers its interpreters with binfmt_misc through binfmt-support; both installed with
# apt-get where missing). Such a root holds only the interpreters with their -dev and -venv
# packages and e2fsprogs (chattr, for the suite): it runs the wheels built for that
# architecture, it builds nothing.
#
# `setup` installs debootstrap with apt-get where it is missing, runs
# `debootstrap --variant=minbase sid` into build/sid-root.partial and renames it to
# build/sid-root only once it is complete (a run killed half-way starts again from nothing next
# time), then installs the interpreters with their -dev and -venv packages, g++, git, e2fsprogs
# (chattr), linux-perf (the profile benchmark's test) and the browser packages of the browser
# tests. A root that exists already only gets
# the missing packages (after finishing an install that was cut short). Two set-ups at once take
# turns (a lock on build/sid-root.lock).
#
# `run` starts CMD in a mount namespace of its own: /proc, /sys, /dev, /dev/pts, a fresh tmpfs
# on /dev/shm (Chromium keeps its shared memory there) and the checkout, bound at the same path
# as outside, are mounted in the root for that namespace alone. The kernel drops every one of
# them when the last process of the namespace ends, however it ends (also when killed), and the
# host's mount table never sees them; the namespace's shell unmounts them on exit as well. Runs
# side by side each have their own namespace and do not disturb each other.
#
# The root gets a copy of the host's CA bundle, DNS set-up and pip configuration (also the local
# package folders that configuration names, bound read-only), so that apt-get and pip reach
# the same servers and packages as on the host. Debian's mirrors may serve an unstable snapshot
# whose Release file is past its Valid-Until date; apt in the root does not check that date.
set -euo pipefail
checkout=$(cd "$(dirname "$0")/.." && pwd)
host_arch=$(dpkg --print-architecture 2>/dev/null || echo amd64)
arch=${KEM_SID_ARCH:-$host_arch}
if [[ $arch == "$host_arch" ]]; then
  sid_root=${KEM_SID_ROOT:-$checkout/build/sid-root}
else
  # KEM_SID_ROOT names the host architecture's root only (scripts that use both pass it on).
  sid_root=${KEM_SID_FOREIGN_ROOT:-$checkout/build/sid-root-$arch}
fi
# The Debian mirror the host's apt uses (KEM_SID_MIRROR overrides); debootstrap's own default
# where the host names none.
host_mirror() {
  local line
  # Either file may be missing (grep then fails), and the loop may stop reading early: neither
  # is an error.
  { grep -hs '^URIs:' /etc/apt/sources.list.d/*.sources | awk '{print $2}' || true
    grep -hs '^deb ' /etc/apt/sources.list | awk '{for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:/) {print $i; break}}' || true
  } | while read -r line; do
    line=${line%/}
    if [[ $line == */debian ]]; then echo "$line"; break; fi
  done || true
}
mirror=${KEM_SID_MIRROR:-$(host_mirror)}

source "$checkout/scripts/python-versions.sh"

# What the root holds: the interpreters taken from it, and what the suite needs besides.
root_packages() {
  local version
  for version in "${supported_python_versions[@]}"; do
    if [[ ${python_source[$version]} == sid-root ]]; then
      echo "python$version" "python$version-dev" "python$version-venv"
    fi
  done
  if [[ $arch != "$host_arch" ]]; then
    echo ca-certificates e2fsprogs
    return
  fi
  echo g++ git e2fsprogs ca-certificates linux-perf chromium libjs-json-editor libjs-bootstrap
}

need_root() {
  if [[ $(id -u) != 0 ]]; then
    echo "error: scripts/sid-root.sh needs root (debootstrap, chroot and mounts)" >&2
    exit 1
  fi
}

# A foreign architecture's programs start through qemu-user, registered with binfmt_misc.
qemu_interpreter() {
  case $1 in
    arm64) echo aarch64 ;;
    armhf | armel) echo arm ;;
    ppc64el) echo ppc64le ;;
    *) echo "$1" ;;
  esac
}

need_binfmt() {
  local name
  name=qemu-$(qemu_interpreter "$arch")
  if [[ ! -x /usr/bin/$name-static ]] || ! command -v update-binfmts >/dev/null; then
    echo "---- installing qemu-user-static and binfmt-support"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      qemu-user-static binfmt-support >/dev/null
  fi
  if [[ ! -e /proc/sys/fs/binfmt_misc/register ]]; then
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  fi
  [[ -e /proc/sys/fs/binfmt_misc/$name ]] || update-binfmts --enable "$name" || true
  if [[ $(cat "/proc/sys/fs/binfmt_misc/$name" 2>/dev/null | head -1) != enabled ]]; then
    echo "error: $name is not registered with binfmt_misc: $arch programs cannot run here" >&2
    exit 1
  fi
}

# Host folders that the pip configuration names (find-links, file:// indexes), bound read-only
# into the root at the same path. An index folder's pages may link to files beside it
# (INDEX/../files), so for a folder named simple its parent is bound.
pip_folders() {
  local config folder
  {
    for config in /etc/pip.conf "${XDG_CONFIG_HOME:-$HOME/.config}/pip/pip.conf" "$HOME/.pip/pip.conf"; do
      [[ -f $config ]] && grep -oE '(file://)?/[^ ]+' "$config"
    done
    [[ -n ${PIP_FIND_LINKS:-} ]] && tr ' ' '\n' <<<"$PIP_FIND_LINKS"
    [[ -n ${PIP_EXTRA_INDEX_URL:-} ]] && tr ' ' '\n' <<<"$PIP_EXTRA_INDEX_URL"
    true
  } | sed -n 's|^\(file://\)\{0,1\}\(/.*\)$|\2|p' | while read -r folder; do
    folder=${folder%/}
    [[ $(basename "$folder") == simple ]] && folder=$(dirname "$folder")
    echo "$folder"
  done
}

copy_host_settings() {
  local root=$1 config
  install -D -m 644 /etc/resolv.conf "$root/etc/resolv.conf"
  # Tells a program that it runs inside this root (the benchmarks' choice of interpreters).
  echo "made by scripts/sid-root.sh" >"$root/etc/kem-sid-root"
  mkdir -p "$root/etc/apt/apt.conf.d"
  printf '%s\n' 'Acquire::Check-Valid-Until "false";' >"$root/etc/apt/apt.conf.d/99kem-no-valid-until"
  for config in /etc/pip.conf "${XDG_CONFIG_HOME:-$HOME/.config}/pip/pip.conf" "$HOME/.pip/pip.conf"; do
    [[ -f $config ]] && install -D -m 644 "$config" "$root$config"
  done
  if [[ -f /etc/ssl/certs/ca-certificates.crt ]]; then
    # Kept apart from the root's own bundle, which its ca-certificates package rewrites.
    install -D -m 644 /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/host-ca-certificates.crt"
  fi
}

# The body of `run`, inside the new mount namespace: mount, enter the root, unmount. The root
# becomes the namespace's own root with pivot_root rather than a chroot: the kernel refuses a
# chrooted process a user namespace of its own, which the tests make (unshare -rm). Where
# pivot_root cannot work (a root file system that is no mount), it is a chroot.
in_namespace() {
  local root=$1 cwd=$2
  shift 2
  # Mount points as the root sees them; $prefix is where the root is seen from here.
  local -a mounted=()
  local prefix=$root
  unmount_all() {
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
      umount -l "$prefix${mounted[$i]}" 2>/dev/null || true
    done
  }
  trap unmount_all EXIT
  bind() {  # bind SOURCE TARGET-IN-ROOT [ro]
    mkdir -p "$root$2"
    mount --bind "$1" "$root$2"
    mounted+=("$2")
    if [[ ${3:-} == ro ]]; then mount -o remount,bind,ro "$root$2"; fi
  }
  mount --make-rprivate /
  mount --bind "$root" "$root"
  bind /proc /proc
  bind /sys /sys
  bind /dev /dev
  bind /dev/pts /dev/pts
  mkdir -p "$root/dev/shm"
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/dev/shm"
  mounted+=(/dev/shm)
  bind "$checkout" "$checkout"
  local folder
  while read -r folder; do
    [[ -d $folder && $folder != "$checkout"* ]] && bind "$folder" "$folder" ro
  done < <(pip_folders | sort -u)
  # The host's certificate bundle wherever the host's settings look for one.
  local -a ca_env=()
  if [[ -f $root/etc/ssl/certs/host-ca-certificates.crt ]]; then
    local name
    for name in SSL_CERT_FILE PIP_CERT REQUESTS_CA_BUNDLE CURL_CA_BUNDLE; do
      ca_env+=("$name=/etc/ssl/certs/host-ca-certificates.crt")
    done
  fi
  local -a enter=(chroot "$root")
  mkdir -p "$root/run/kem-host"
  if (cd "$root" && pivot_root . run/kem-host) 2>/dev/null; then
    prefix=
    cd /
    umount -l /run/kem-host
    enter=()
  fi
  local status=0
  "${enter[@]}" /usr/bin/env "${ca_env[@]}" /bin/sh -c 'cd "$1" && shift && exec "$@"' sh "$cwd" "$@" \
    || status=$?
  return $status
}

run_in_root() {
  need_root
  [[ $arch == "$host_arch" ]] || need_binfmt
  if [[ ! -x $sid_root/usr/bin/env ]]; then
    echo "error: no sid root at $sid_root (bash scripts/sid-root.sh setup makes it)" >&2
    exit 1
  fi
  # The working directory must be one the root sees: inside the checkout, else its top.
  local cwd=$PWD
  [[ $cwd == "$checkout" || $cwd == "$checkout"/* ]] || cwd=$checkout
  exec unshare --mount --propagation private -- \
    bash -c "$(declare -f in_namespace pip_folders); checkout=$(printf %q "$checkout"); in_namespace \"\$@\"" \
    in-namespace "$sid_root" "$cwd" "$@"
}

setup() {
  need_root
  mkdir -p "$(dirname "$sid_root")"
  exec 9>"$sid_root.lock"
  flock 9
  local started=$SECONDS
  [[ $arch == "$host_arch" ]] || need_binfmt
  if [[ ! -x $sid_root/usr/bin/env ]]; then
    if ! command -v debootstrap >/dev/null; then
      echo "---- installing debootstrap"
      apt-get update -qq
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
    fi
    local partial=$sid_root.partial
    rm -rf "$partial"
    echo "---- debootstrap --variant=minbase --arch=$arch sid $partial ${mirror:-(its default mirror)}"
    # In a mount namespace of its own, so that the /proc and /sys that debootstrap mounts in the
    # target go away with it even if it is killed.
    unshare --mount --propagation private -- \
      debootstrap --variant=minbase --arch="$arch" sid "$partial" ${mirror:+"$mirror"} >"$sid_root.debootstrap.log" 2>&1 || {
      tail -30 "$sid_root.debootstrap.log" >&2
      echo "error: debootstrap failed (whole log: $sid_root.debootstrap.log)" >&2
      exit 1
    }
    rm -rf "$sid_root"
    mv "$partial" "$sid_root"
    echo "debootstrap took $((SECONDS - started)) s"
  fi
  copy_host_settings "$sid_root"
  local -a packages
  read -r -a packages <<<"$(root_packages | tr '\n' ' ')"
  local missing=() package
  for package in "${packages[@]}"; do
    chroot "$sid_root" dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' \
      || missing+=("$package")
  done
  if ((${#missing[@]})); then
    echo "---- installing in the root: ${missing[*]}"
    local step=$SECONDS
    bash "$checkout/scripts/sid-root.sh" run env DEBIAN_FRONTEND=noninteractive sh -c \
      'dpkg --configure -a && apt-get update -qq &&
       apt-get install -y -qq --no-install-recommends "$@" >/dev/null' \
      sh "${missing[@]}"
    echo "installing took $((SECONDS - step)) s"
  fi
  echo "sid root ready at $sid_root ($((SECONDS - started)) s)"
}

case ${1:-} in
  setup) setup ;;
  run) shift; (($#)) || { echo "usage: $0 run CMD [ARG...]" >&2; exit 2; }; run_in_root "$@" ;;
  path) echo "$sid_root" ;;
  mirror) echo "$mirror" ;;
  *) echo "usage: $0 setup | run CMD [ARG...] | path | mirror" >&2; exit 2 ;;
esac
