"""Ports for the programs the tests start, shared by every test folder (they put tests/e2e on their path)."""

import random
import socket


def free_port():
    """A port nothing listens on, taken below the kernel's ephemeral range: the ports that bind(0) hands out
    and that outgoing connections of tests running alongside take as their source are all in that range, so
    a port picked there may be taken again before the program under test binds it."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            ephemeral_low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        ephemeral_low = 32768
    low = 10000 if ephemeral_low > 11000 else 1024
    while True:
        port = random.randrange(low, ephemeral_low)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
