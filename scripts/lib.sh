# Shared by the project's scripts: package set-up, the build, and a throw-away nginx.
# shellcheck shell=bash

TARVONIX_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# help2man makes the man page from the program's --help.
BUILD_PACKAGES=(cmake g++ make qtbase5-dev qtbase5-dev-tools libssl-dev openssl nginx-light libcurl4-openssl-dev
    libzstd-dev pkg-config help2man)

# Installs the Debian packages that are missing; does nothing when all are there.
ensure_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing ${missing[*]}" >&2
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    # Another script may be installing at the same time: wait for its lock.
    local wait=(-o DPkg::Lock::Timeout=900)
    "${sudo[@]}" apt-get "${wait[@]}" update -qq
    "${sudo[@]}" apt-get "${wait[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# build_tarvonix DIR BUILD_TYPE [TARGET...]: configures and builds the tree (or the targets) into DIR.
build_tarvonix() {
    local dir="$1" type="$2" target=()
    [ $# -ge 3 ] && target=(--target "${@:3}")
    cmake -S "$TARVONIX_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE="$type" >/dev/null
    cmake --build "$dir" -j"$(nproc)" "${target[@]}"
}

# nginx_start WORKDIR DOCROOT [CERT KEY]: serves DOCROOT on a free 127.0.0.1 port with its own
# config; given a certificate chain and its key, https with HTTP/2 instead of http.
# Sets NGINX_PORT and NGINX_PID; nginx_stop ends it.
nginx_start() {
    local work="$1" root="$2" attempt port tls=""
    [ $# -ge 4 ] && tls=" ssl http2; ssl_certificate $3; ssl_certificate_key $4"
    mkdir -p "$work/nginx-temp"
    for attempt in $(seq 1 30); do
        port=$((20000 + RANDOM % 40000))
        cat >"$work/nginx.conf" <<CONF
daemon on;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
$( [ "$(id -u)" -eq 0 ] && echo "user root;" )
events { worker_connections 256; }
http {
    # The combined format's first fields, the bytes of the whole answer and of the whole
    # request (heads included), the protocol, then the connection's serial number.
    log_format conn '\$remote_addr - \$remote_user [\$time_local] "\$request" \$status \$body_bytes_sent \$bytes_sent \$request_length \$server_protocol \$connection';
    access_log $work/access.log conn;
    client_body_temp_path $work/nginx-temp/body;
    proxy_temp_path $work/nginx-temp/proxy;
    fastcgi_temp_path $work/nginx-temp/fastcgi;
    uwsgi_temp_path $work/nginx-temp/uwsgi;
    scgi_temp_path $work/nginx-temp/scgi;
    default_type application/octet-stream;
    sendfile on;
    keepalive_requests 100000;
    server {
        listen 127.0.0.1:$port$tls;
        root $root;
    }
}
CONF
        if /usr/sbin/nginx -e "$work/nginx-error.log" -p "$work" -c "$work/nginx.conf" 2>/dev/null; then
            NGINX_PORT=$port
            NGINX_PID=$(cat "$work/nginx.pid")
            return 0
        fi
        grep -q "Address already in use" "$work/nginx-error.log" 2>/dev/null || break
    done
    echo "nginx did not start:" >&2
    cat "$work/nginx-error.log" >&2
    return 1
}

nginx_stop() {
    [ -n "${NGINX_PID:-}" ] && kill "$NGINX_PID" 2>/dev/null
    NGINX_PID=
}
