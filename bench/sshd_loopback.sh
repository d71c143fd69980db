#!/usr/bin/env bash
# An OpenSSH server on loopback for bench_tunnel's `ssh -L` column: its own
# configuration, host key and client key, all in DIR (the system's sshd
# configuration and keys are not used). Runs in the foreground until killed.
# The client logs in as the same user with DIR/client_key.
#
# usage: sshd_loopback.sh DIR PORT
# Exits with 3 when openssh-server is not installed.
set -euo pipefail

dir=$1
port=$2
sshd=/usr/sbin/sshd
if [ ! -x "$sshd" ]; then
  echo "no $sshd (the openssh-server package)" >&2
  exit 3
fi

rm -f "$dir/host_key" "$dir/host_key.pub" "$dir/client_key" "$dir/client_key.pub"
ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$dir/client_key"
cp "$dir/client_key.pub" "$dir/authorized_keys"
chmod 600 "$dir/authorized_keys"

cat >"$dir/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $port
HostKey $dir/host_key
AuthorizedKeysFile $dir/authorized_keys
PidFile none
UsePAM no
StrictModes no
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin prohibit-password
AllowTcpForwarding local
X11Forwarding no
PermitTTY no
Ciphers aes128-gcm@openssh.com
Compression no
LogLevel ERROR
EOF

# Run as root, sshd wants its privilege-separation directory, which the
# package's service would otherwise make at boot.
if [ "$(id -u)" -eq 0 ] && [ ! -d /run/sshd ]; then
  mkdir -p -m 0755 /run/sshd
fi

exec "$sshd" -D -e -f "$dir/sshd_config"
