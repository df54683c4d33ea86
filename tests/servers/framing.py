"""HTTP/2 in frames of our own (RFC 9113), and the little of HPACK (RFC
7541) a client needs that writes its fields as literals and reads no more
of a reply's fields than its :status. It reaches no server and reads no
setup: the clients that use it bring their own connection."""
import struct

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
# Frame types, flags, settings and error codes.
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY = 0, 1, 3, 4, 6, 7
WINDOW_UPDATE, CONTINUATION = 8, 9
END_STREAM, ACK, END_HEADERS, PADDED, PRIORITY = 1, 1, 4, 8, 0x20
ENABLE_PUSH, MAX_CONCURRENT_STREAMS, INITIAL_WINDOW_SIZE, MAX_FRAME_SIZE = \
    2, 3, 4, 5
WINDOW, FRAME = 65535, 16384  # what a peer must take before its settings
ERRORS = ["NO_ERROR", "PROTOCOL_ERROR", "INTERNAL_ERROR", "FLOW_CONTROL_ERROR",
          "SETTINGS_TIMEOUT", "STREAM_CLOSED", "FRAME_SIZE_ERROR",
          "REFUSED_STREAM", "CANCEL", "COMPRESSION_ERROR", "CONNECT_ERROR",
          "ENHANCE_YOUR_CALM", "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED"]
# The statuses of HPACK's static table, and the Huffman codes of the
# digits (appendix B; no code begins another), which are all a status
# needs.
STATUSES = {8: 200, 9: 204, 10: 206, 11: 304, 12: 400, 13: 404, 14: 500}
DIGITS = {(0, 5): "0", (1, 5): "1", (2, 5): "2", (0x19, 6): "3", (0x1a, 6): "4",
          (0x1b, 6): "5", (0x1c, 6): "6", (0x1d, 6): "7", (0x1e, 6): "8",
          (0x1f, 6): "9"}


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + \
        struct.pack(">I", stream) + payload


def frames(sock):
    """The frames the peer sends, as (kind, flags, stream, payload), up to
    the end of its connection."""
    data = b""
    while True:
        while len(data) < 9 or len(data) < 9 + int.from_bytes(data[:3], "big"):
            chunk = sock.recv(1 << 16)
            if not chunk:
                return
            data += chunk
        length = int.from_bytes(data[:3], "big")
        kind, flags = data[3], data[4]
        stream = int.from_bytes(data[5:9], "big") & 0x7fffffff
        yield kind, flags, stream, data[9:9 + length]
        data = data[9 + length:]


def unpadded(flags, payload, priority=False):
    """A DATA or (with priority) HEADERS frame's payload without its
    padding and priority."""
    if flags & PADDED:
        payload = payload[1:len(payload) - payload[0]]
    return payload[5:] if priority and flags & PRIORITY else payload


def integer(value, prefix, first=0):
    """value as an HPACK integer with a prefix of that many bits."""
    top = (1 << prefix) - 1
    if value < top:
        return bytes([first | value])
    out, value = [first | top], value - top
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    return bytes(out + [value])


def decode_integer(data, i, prefix):
    """The HPACK integer at data[i] and the index past it."""
    top = (1 << prefix) - 1
    value, i = data[i] & top, i + 1
    if value < top:
        return value, i
    shift = 0
    while True:
        value += (data[i] & 127) << shift
        shift, i = shift + 7, i + 1
        if not data[i - 1] & 128:
            return value, i


def literal(name, value):
    """A field (bytes) as a literal without indexing, its name and value as
    they are (no Huffman coding)."""
    return b"\0" + integer(len(name), 7) + name + integer(len(value), 7) + value


def status(block):
    """The :status of a reply's header block when it is the first field, as
    servers write it (a static entry, or a literal with a static :status
    name, plain or Huffman-coded, after any table size updates); None when
    it is written otherwise."""
    i = 0
    while block[i] & 0xe0 == 0x20:  # a table size update
        _, i = decode_integer(block, i, 5)
    if block[i] & 0x80:
        index, _ = decode_integer(block, i, 7)
        return STATUSES.get(index)
    index, i = decode_integer(block, i, 6 if block[i] & 0x40 else 4)
    if index not in STATUSES:
        return None
    huffman = block[i] & 0x80
    length, i = decode_integer(block, i, 7)
    text = block[i:i + length]
    if not huffman:
        return int(text)
    digits, code = "", ""
    for b in "".join(f"{b:08b}" for b in text):
        code += b
        if (int(code, 2), len(code)) in DIGITS:
            digits, code = digits + DIGITS[int(code, 2), len(code)], ""
        if len(digits) == 3:
            return int(digits)
    return None
