# Sourced by the HLS benchmarks.
# build_driver SRC BUILD WORK: an optimised library of the tree SRC in BUILD, and the
# driver WORK/hls_fetch (bench/hls/hls_fetch.cpp of this tree) linked with it.
build_driver() {
    cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DTARSA_TESTS=OFF >/dev/null
    cmake --build "$2" --target tarsa -j2 >/dev/null 2>&1
    c++ -std=c++20 -O2 -I"$1/src" "$(dirname "$0")/hls_fetch.cpp" "$2/libtarsa.a" \
        $(pkg-config --libs libcjson libcrypto librtmp) -pthread -o "$3/hls_fetch"
}

# serve_playlist WORK SEGMENTS SEG_KIB writes random segments and their playlist under
# WORK/www/hls and starts nginx on a free loopback port; sets BASE (the folder's URL)
# and NGINX_PID (the caller stops it).
serve_playlist() {
    mkdir -p "$1/www/hls" "$1/tmp"
    i=0
    while [ $i -lt "$2" ]; do
        head -c $(($3 * 1024)) /dev/urandom > "$1/www/hls/seg$i.ts"
        i=$((i + 1))
    done
    {
        echo "#EXTM3U"; echo "#EXT-X-TARGETDURATION:2"
        i=0
        while [ $i -lt "$2" ]; do echo "#EXTINF:2.0,"; echo "seg$i.ts"; i=$((i + 1)); done
        echo "#EXT-X-ENDLIST"
    } > "$1/www/hls/index.m3u8"
    PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    USER_LINE=; [ "$(id -u)" = 0 ] && USER_LINE="user root;"
    cat > "$1/nginx.conf" <<CONF
$USER_LINE
worker_processes 1;
master_process off;
pid $1/nginx.pid;
error_log $1/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $1/tmp; proxy_temp_path $1/tmp; fastcgi_temp_path $1/tmp;
  uwsgi_temp_path $1/tmp; scgi_temp_path $1/tmp;
  default_type application/octet-stream; sendfile on; keepalive_timeout 30;
  server { listen 127.0.0.1:$PORT; root $1/www; }
}
CONF
    /usr/sbin/nginx -p "$1" -c "$1/nginx.conf" -g "daemon off;" &
    NGINX_PID=$!
    for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$PORT/hls/index.m3u8" && break; sleep 0.1; done
    BASE="http://127.0.0.1:$PORT/hls"
}
