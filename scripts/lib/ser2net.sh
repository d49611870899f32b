# ser2net on this host sharing one serial device on a free port of 127.0.0.1,
# set up as the README shows. Sourced by the scripts that need it.

# Whether something listens on 127.0.0.1:PORT.
listening() {
  grep -q "0100007F:$(printf '%04X' "$1") 00000000:0000 0A" /proc/net/tcp
}

# serve_ser2net SCHEME DEVICE DIR: SCHEME is socket or rfc2217. Writes the
# configuration and the server's log into DIR; sets SER2NET_PID and
# SER2NET_URL. Fails when the server does not listen within 5 s.
serve_ser2net() {
  local scheme=$1 device=$2 dir=$3 port accepter
  port=$((20000 + RANDOM % 20000))
  while listening "$port"; do port=$((20000 + RANDOM % 20000)); done
  accepter="tcp(nodelay),127.0.0.1,$port"
  [ "$scheme" = rfc2217 ] && accepter="telnet(rfc2217),$accepter"
  printf '%s\n' '%YAML 1.1' '---' 'connection: &kelvor' "  accepter: $accepter" \
    "  connector: serialdev,$device,115200n81,local" '  options:' '    chardelay: false' >"$dir/ser2net.yaml"
  /usr/sbin/ser2net -n -u -c "$dir/ser2net.yaml" -P "$dir/ser2net.pid" >"$dir/ser2net.log" 2>&1 &
  SER2NET_PID=$!
  SER2NET_URL="$scheme://127.0.0.1:$port"
  local tries=0
  until listening "$port"; do
    tries=$((tries + 1))
    [ $tries -lt 100 ] || return 1
    sleep 0.05
  done
}
