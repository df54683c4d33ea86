"""HTTP/1.1 on the wire, as the server tests speak it: the chunked coding
and a reply read up to the server's close, parsed without smoothing over
what the server sent."""


class Reply:
    def __init__(self, status, headers, body, interim=()):
        self.status = status
        self.headers = headers  # [(lower-case name, value)], in order
        self.body = body
        self.interim = list(interim)  # the statuses of 1xx replies before it

    def header(self, name):
        values = [v for n, v in self.headers if n == name]
        return values[0] if len(values) == 1 else values or None

    def all(self, name):
        return [v for n, v in self.headers if n == name]


def dechunk(data):
    out = b""
    while True:
        assert b"\r\n" in data, f"the response ends after {len(out)} bytes, " \
            "before its last chunk"
        line, data = data.split(b"\r\n", 1)
        size = int(line.split(b";")[0], 16)
        if size == 0:
            return out
        out += data[:size]
        data = data[size + 2:]


def chunks(body, size=1 << 16):
    """body in the chunked transfer coding, in chunks of size bytes."""
    parts = [b"%x\r\n" % len(body[i:i + size]) + body[i:i + size] + b"\r\n"
             for i in range(0, len(body), size)]
    return b"".join(parts) + b"0\r\n\r\n"


def parse(data, head=False):
    """The reply in data, read up to the server's close. An interim reply
    (100 Continue) before it is kept in .interim; with head set, the reply
    answers a HEAD request and has no body whatever its headers say."""
    interim = []
    while True:
        top, _, rest = data.partition(b"\r\n\r\n")
        status_line, *header_lines = top.decode("latin-1").split("\r\n")
        status = int(status_line.split()[1])
        if not 100 <= status < 200:
            break
        interim.append(status)
        data = rest
    headers = []
    for line in header_lines:
        n, _, v = line.partition(":")
        headers.append((n.strip().lower(), v.strip()))
    reply = Reply(status, headers, rest, interim)
    if head:
        assert not rest, f"{len(rest)} bytes after the reply to HEAD"
    elif (reply.header("transfer-encoding") or "").lower() == "chunked":
        reply.body = dechunk(rest)
    elif reply.header("content-length") is not None:
        assert len(rest) == int(reply.header("content-length")), \
            f"{len(rest)} bytes of {reply.header('content-length')}"
    return reply
