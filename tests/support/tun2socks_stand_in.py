#!/usr/bin/python3
# The tests' tun2socks. Installed under the name "tun2socks" (the "#!" line
# then makes the kernel name it so), it opens the TUN device named by
# "--device tun://NAME" (creating it unless it persists), prints two lines
# and writes the file NAME.ready beside it (its lines are out), then does what
# the file NAME.mode beside it says:
#   (no file)   drops every packet until it is killed;
#   relay-tcp   carries TCP: runs Debian's redsocks with the proxy's
#               credentials and redirects every TCP connection that would leave
#               by the device to it (redsocks' output goes to NAME.out);
#   answer-dns  answers every IPv4 UDP name query that reaches the device with
#               198.51.100.53, as the far end of a real tunnel would.
import fcntl, os, struct, sys

args = sys.argv[1:]
device = args[args.index("--device") + 1]
if not device.startswith("tun://"):
    sys.exit("tun2socks stand-in: unsupported device " + device)
name = device[len("tun://"):]
proxy = args[args.index("--proxy") + 1]
here = os.path.dirname(os.path.abspath(sys.argv[0]))
me = os.path.basename(sys.argv[0])
mode_file = os.path.join(here, me + ".mode")
mode = open(mode_file).read().strip() if os.path.exists(mode_file) else "drop"
if mode not in ("drop", "relay-tcp", "answer-dns"):
    sys.exit("tun2socks stand-in: unknown mode " + mode)

fd = os.open("/dev/net/tun", os.O_RDWR)
TUNSETIFF, IFF_TUN, IFF_NO_PI = 0x400454CA, 0x0001, 0x1000
fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))


def relay_tcp():
    import ctypes, signal, subprocess, tempfile, urllib.parse
    url = urllib.parse.urlsplit(proxy)
    conf = tempfile.NamedTemporaryFile("w", suffix=".conf", delete=False)
    conf.write("base { log_debug = off; log_info = off; daemon = off; redirector = iptables; }\n"
               "redsocks { local_ip = 127.0.0.1; local_port = 12345; ip = %s; port = %d; "
               "type = socks5; login = \"%s\"; password = \"%s\"; }\n" % (
                   url.hostname, url.port, urllib.parse.unquote(url.username),
                   urllib.parse.unquote(url.password)))
    conf.close()
    libc = ctypes.CDLL(None)
    log = open(os.path.join(here, me + ".out"), "a")
    # PR_SET_PDEATHSIG: the relay ends with the stand-in, however it ends.
    relay = subprocess.Popen(["redsocks", "-c", conf.name], stdout=log, stderr=log,
                             preexec_fn=lambda: libc.prctl(1, signal.SIGKILL))
    rules = ("table ip orvu_stand_in {\n chain out {\n  type nat hook output priority -100;\n"
             "  oifname \"%s\" meta l4proto tcp redirect to :12345\n }\n}\n" % name)
    subprocess.run(["nft", "delete", "table", "ip", "orvu_stand_in"], stderr=subprocess.DEVNULL)
    subprocess.run(["nft", "-f", "-"], input=rules.encode(), check=True)

    def end(*_):
        subprocess.run(["nft", "delete", "table", "ip", "orvu_stand_in"],
                       stderr=subprocess.DEVNULL)
        relay.kill()
        os._exit(0)

    signal.signal(signal.SIGTERM, end)
    signal.signal(signal.SIGINT, end)


def checksum(data):
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


def dns_answer(p):
    if len(p) < 28 or p[0] >> 4 != 4 or p[9] != 17:
        return None
    ihl = (p[0] & 15) * 4
    sport, dport = struct.unpack("!HH", p[ihl:ihl + 4])
    if dport != 53:
        return None
    query = p[ihl + 8:]
    end = 12
    while end < len(query) and query[end] != 0:
        end += query[end] + 1
    question = query[12:end + 5]
    answer = (query[:2] + b"\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00" + question +
              b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + bytes([198, 51, 100, 53]))
    udp = struct.pack("!HHHH", dport, sport, 8 + len(answer), 0) + answer
    ip = bytearray(struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0,
                               p[16:20], p[12:16]))
    ip[10:12] = struct.pack("!H", checksum(bytes(ip)))
    return bytes(ip) + udp


if mode == "relay-tcp":
    relay_tcp()
try:
    print("tun2socks stand-in: device " + name + " open" +
          (", relaying TCP" if mode == "relay-tcp" else ""), flush=True)
    print("tun2socks stand-in: proxy " + proxy, flush=True)
except OSError:
    pass  # a reader that went away (a crashed service) must not end the device
try:  # for a test that must not kill it before it has said so
    open(os.path.join(here, me + ".ready"), "w").close()
except OSError:
    pass
while True:
    packet = os.read(fd, 65536)
    if mode == "answer-dns":
        reply = dns_answer(packet)
        if reply is not None:
            os.write(fd, reply)
