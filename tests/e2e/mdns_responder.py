"""A multicast DNS responder announcing one "_ipp._tcp" service (or one of
the type that --type names, such as "_pdl-datastream._tcp"), run with
Debian's python3-zeroconf:

  /usr/bin/python3 mdns_responder.py [--type TYPE] NAME HOST PORT ADDR...
                                     [-- KEY=VALUE...]

Prints "ready" once the service is registered. Then reads commands from
standard input, one a line, answering each with "ok": "bye" withdraws the
service (goodbye packets), "hello" registers it again. At the end of the
input it withdraws the service and exits."""

import socket
import sys

from zeroconf import IPVersion, ServiceInfo, Zeroconf

TYPE = "_ipp._tcp.local."


def main(argv):
    service_type = TYPE
    if argv[:1] == ["--type"]:
        service_type = argv[1] + ".local."
        argv = argv[2:]
    sep = argv.index("--") if "--" in argv else len(argv)
    name, host, port, *addrs = argv[:sep]
    props = {}
    for item in argv[sep + 1:]:
        key, _, value = item.partition("=")
        props[key] = value
    packed = [socket.inet_pton(socket.AF_INET6 if ":" in a else
                               socket.AF_INET, a) for a in addrs]
    info = ServiceInfo(service_type, f"{name}.{service_type}", port=int(port),
                       properties=props, server=host, addresses=packed)
    zc = Zeroconf(ip_version=IPVersion.All)
    zc.register_service(info, allow_name_change=False)
    registered = True
    print("ready", flush=True)
    for line in sys.stdin:
        cmd = line.strip()
        if cmd == "bye" and registered:
            zc.unregister_service(info)
            registered = False
        elif cmd == "hello" and not registered:
            zc.register_service(info, allow_name_change=False)
            registered = True
        print("ok", flush=True)
    if registered:
        zc.unregister_service(info)
    zc.close()


if __name__ == "__main__":
    main(sys.argv[1:])
