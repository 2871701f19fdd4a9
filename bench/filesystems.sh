# shellcheck shell=bash
# Sourced by run.sh: setting up and taking down the file systems the
# benchmark deletes on (see run.sh for the list). Expects $home, the
# benchmark's work directory, holding the programs run.sh copied there.
# shellcheck disable=SC2154

# What fs_up (and fuse_mount) set up, as commands that take it down again,
# last first; run by fs_down, and on exit however the script ends.
undo=()
# Set by fs_up: trees are made in $source/t and deleted as $work/t. They
# differ only on FUSE file systems, which are mounted over $source afresh
# for each run (fuse_mount), so that nothing the kernel cached from making
# the tree survives into the timed run.
source=
work=
fuse_command=()

push_undo() {  # COMMAND...
  undo+=("$(printf '%q ' "$@")")
}

pop_undo() {
  local last=$((${#undo[@]} - 1))
  eval "${undo[$last]}" 2>/dev/null || true
  unset "undo[$last]"
}

fs_down() {
  while ((${#undo[@]})); do pop_undo; done
  fuse_command=()
}

unmount() {  # DIR
  umount "$1" 2>/dev/null || umount -l "$1"
}

refuse() {  # FS WHY (its first line is enough)
  echo "run.sh: cannot benchmark on $1 here: ${2%%$'\n'*}; going on with" \
    "the others" >&2
  fs_down
  return 1
}

tmpfs_up() {  # FS DIR
  local output
  mkdir -p "$2"
  push_undo rmdir "$2"
  output=$(mount -t tmpfs -o "size=${BENCH_TMPFS_SIZE:-8G}" kestrim-bench \
    "$2" 2>&1) || { refuse "$1" "mount -t tmpfs: $output"; return 1; }
  push_undo unmount "$2"
}

make_fs() {  # TYPE DEVICE: a file system that discards nothing
  case $1 in
    ext4) mkfs.ext4 -q -F -E nodiscard "$2" ;;
    xfs) mkfs.xfs -q -f -K "$2" ;;
    btrfs) mkfs.btrfs -q -f -K "$2" ;;
  esac
}

# A fresh file system on a loop device over a sparse image on the disk.
# The loop device reads and writes the image directly, not through the page
# cache twice, and nothing is discarded: not by mkfs, not when mounted
# (btrfs discards by default where the device allows it).
loop_up() {  # FS TYPE
  local fs=$1 type=$2 image=$home/$2.img device output
  command -v "mkfs.$type" >/dev/null ||
    { refuse "$fs" "no mkfs.$type (install its tools)"; return 1; }
  output=$(truncate -s "${BENCH_IMAGE_SIZE:-16G}" "$image" 2>&1) ||
    { refuse "$fs" "$output"; return 1; }
  push_undo rm -f "$image"
  device=$(losetup --direct-io=on --find --show "$image" 2>&1) ||
    { refuse "$fs" "losetup: $device"; return 1; }
  push_undo losetup -d "$device"
  [[ $(losetup --noheadings --output DIO "$device") == *1 ]] ||
    echo "run.sh: $device reads $image through the page cache" >&2
  output=$(make_fs "$type" "$device" 2>&1) ||
    { refuse "$fs" "mkfs.$type: $output"; return 1; }
  mkdir -p "$home/$type"
  push_undo rmdir "$home/$type"
  output=$(mount -t "$type" -o nodiscard "$device" "$home/$type" 2>&1) ||
    { refuse "$fs" "mount: $output"; return 1; }
  push_undo unmount "$home/$type"
  source=$home/$type
  work=$source
}

# A FUSE file system over a tmpfs; its command is run by fuse_mount.
fuse_up() {  # FS HOW PROGRAM [ARG...] (source and mount point are added)
  local fs=$1 how=$2 program=$3
  shift 3
  [[ -c /dev/fuse ]] || { refuse "$fs" "no /dev/fuse"; return 1; }
  command -v "$program" >/dev/null ||
    { refuse "$fs" "$(basename "$program") not installed: $how"; return 1; }
  tmpfs_up "$fs" "$home/fuse-source" || return 1
  source=$home/fuse-source
  work=$home/fuse
  mkdir -p "$work"
  push_undo rmdir "$work"
  fuse_command=("$program" "$@" "$source" "$work")
}

fs_up() {  # FS: sets $source and $work; says why and fails where it cannot
  local fs=$1 delay
  source=$home
  work=$home
  [[ $fs == disk ]] && return 0
  ((EUID == 0)) || { refuse "$fs" "mounting needs root"; return 1; }
  case $fs in
    ext4 | xfs | btrfs) loop_up "$fs" "$fs" ;;
    tmpfs)
      tmpfs_up "$fs" "$home/tmpfs" || return 1
      source=$home/tmpfs
      work=$source
      ;;
    fuse)
      # bindfs as it comes (one thread); BENCH_BINDFS_OPTS=--multithreaded
      # for more.
      # shellcheck disable=SC2086
      fuse_up "$fs" "apt-get install bindfs" bindfs ${BENCH_BINDFS_OPTS:-}
      ;;
    slowfs-notypes-*)
      delay=${fs#slowfs-notypes-}
      [[ $delay =~ ^[0-9]+(\.[0-9]+)?$ ]] ||
        { refuse "$fs" "slowfs-notypes-MS takes a delay in milliseconds"; return 1; }
      fuse_up "$fs" "it is built where libfuse3's headers are (apt-get install libfuse3-dev pkg-config)" \
        "$home/slowfs" "--delay-ms=$delay" --no-types
      ;;
    slowfs-*)
      delay=${fs#slowfs-}
      [[ $delay =~ ^[0-9]+(\.[0-9]+)?$ ]] ||
        { refuse "$fs" "slowfs-MS takes a delay in milliseconds"; return 1; }
      fuse_up "$fs" "it is built where libfuse3's headers are (apt-get install libfuse3-dev pkg-config)" \
        "$home/slowfs" "--delay-ms=$delay"
      ;;
    sshfs) sshfs_up "$fs" ;;
    *) refuse "$fs" "no such file system mode (see bench/run.sh)" ;;
  esac
}

# A port of 127.0.0.1 that nothing listens on now, as far as ss tells.
spare_port() {
  local port listening
  listening=$(ss -Hltn 2>/dev/null || true)
  while :; do
    port=$((20000 + RANDOM % 40000))
    [[ $listening == *":$port "* ]] || break
  done
  echo "$port"
}

# True once something accepts connections on PORT of 127.0.0.1.
listens() {  # PORT
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

stop_server() {  # PID
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# A real network file system: a tmpfs served over sftp by an sshd of the
# benchmark's own, and mounted through sshfs for each run with sshfs's
# default options and only what connecting without a question needs. sshd
# runs as root with its own configuration, on a spare port of 127.0.0.1
# only, with a host key and a client key made for this run; it is stopped,
# and the keys deleted, with the file system.
sshfs_up() {  # FS
  local fs=$1 sshd=/usr/sbin/sshd keys=$home/sshfs-keys port server attempt
  local sftp_server=/usr/lib/openssh/sftp-server waited
  [[ -x $sshd ]] ||
    { refuse "$fs" "sshd not installed: apt-get install openssh-server"; return 1; }
  command -v ssh-keygen >/dev/null ||
    { refuse "$fs" "ssh not installed: apt-get install openssh-client"; return 1; }
  fuse_up "$fs" "apt-get install sshfs" sshfs || return 1
  rm -rf "$keys"
  mkdir -m 700 "$keys"
  push_undo rm -rf "$keys"
  ssh-keygen -q -t ed25519 -N '' -f "$keys/host"
  ssh-keygen -q -t ed25519 -N '' -f "$keys/client"
  cp "$keys/client.pub" "$keys/authorized_keys"
  [[ -x $sftp_server ]] || sftp_server=internal-sftp
  # Its privilege separation directory, without which it will not start.
  mkdir -p /run/sshd
  # The port may be taken between choosing it and sshd listening on it;
  # then sshd exits, and another is tried.
  for attempt in 1 2 3 4 5; do
    port=$(spare_port)
    # StrictModes no: the keys may sit below a directory others can write.
    printf '%s\n' "ListenAddress 127.0.0.1" "Port $port" "HostKey $keys/host" \
      "AuthorizedKeysFile $keys/authorized_keys" \
      "AuthenticationMethods publickey" \
      "PermitRootLogin prohibit-password" "UsePAM no" "StrictModes no" \
      "PidFile none" "Subsystem sftp $sftp_server" >"$keys/sshd_config"
    "$sshd" -D -f "$keys/sshd_config" -E "$keys/sshd.log" </dev/null \
      >/dev/null 2>&1 &
    server=$!
    for ((waited = 0; waited < 500; waited++)); do
      listens "$port" && break
      kill -0 "$server" 2>/dev/null || break
      sleep 0.01
    done
    if listens "$port"; then
      push_undo stop_server "$server"
      fuse_command=(sshfs -F /dev/null -p "$port"
        -o "IdentityFile=$keys/client" -o StrictHostKeyChecking=no
        -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR
        "root@127.0.0.1:$source" "$work")
      return 0
    fi
    stop_server "$server"
  done
  local why
  why=$(tail -n 1 "$keys/sshd.log" 2>/dev/null)
  refuse "$fs" "sshd did not start after $attempt tries: $why"
}

fuse_mount() {
  ((${#fuse_command[@]})) || return 0
  "${fuse_command[@]}"
  mountpoint -q "$work"
  push_undo unmount "$work"
}

fuse_unmount() {
  ((${#fuse_command[@]})) || return 0
  pop_undo
}
