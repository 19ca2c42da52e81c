# Varnish 7.1 in front of a Tarvonix release (bench/fleet; the README's "Serving through a
# cache or CDN"). Everything not set here is the builtin VCL.
vcl 4.1;

backend origin {
    .host = "127.0.0.1";
    .port = "ORIGIN_PORT";
}

sub vcl_recv {
    # A client that found a file's bytes wrong asks once more with Cache-Control: no-cache:
    # fetch it from the origin again; the new object replaces the cached one.
    if (req.http.Cache-Control ~ "(?i)no-cache") {
        set req.hash_always_miss = true;
    }
    # Varnish would fetch the whole file for a range and cut the range from it: each range is
    # an object of its own instead, fetched as that range (the installations of one release
    # ask for the same ranges).
    if (req.http.Range) {
        set req.http.X-Tarvonix-Range = req.http.Range;
        unset req.http.Range;
    }
}

sub vcl_hash {
    if (req.http.X-Tarvonix-Range) {
        hash_data(req.http.X-Tarvonix-Range);
    }
}

sub vcl_backend_fetch {
    if (bereq.http.X-Tarvonix-Range) {
        set bereq.http.Range = bereq.http.X-Tarvonix-Range;
        unset bereq.http.X-Tarvonix-Range;
    }
}

sub vcl_backend_response {
    if (beresp.status != 200 && beresp.status != 206) {
        return (deliver);
    }
    # A range is kept as a 200 with its Content-Range under another name: Varnish refuses a
    # Content-Range to a fetch its client asked without Range, and revalidates 200s only.
    if (beresp.status == 206 && beresp.http.Content-Range) {
        set beresp.http.X-Tarvonix-Content-Range = beresp.http.Content-Range;
        unset beresp.http.Content-Range;
        set beresp.status = 200;
    }
    if (bereq.url ~ "/\.tarvonix-(maps|zst|patches)/") {
        # Named by their digest: never changed once published.
        set beresp.ttl = 365d;
    } else {
        # The list, its signature and files by their path: 1 s, then asked again with the
        # validators the origin sent (a 0 s TTL would never send them).
        set beresp.ttl = 1s;
        set beresp.grace = 0s;
        set beresp.keep = 1d;
    }
    return (deliver);
}

sub vcl_deliver {
    if (resp.http.X-Tarvonix-Content-Range) {
        set resp.status = 206;
        set resp.http.Content-Range = resp.http.X-Tarvonix-Content-Range;
        unset resp.http.X-Tarvonix-Content-Range;
    }
}
