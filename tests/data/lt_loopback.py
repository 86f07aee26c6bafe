# The settings every libtorrent session of the tests shares: a TCP-only peer
# on 127.0.0.1 with no DHT, LSD or port mapping, where every peer has the
# same address. Scripts in the folders below put this folder on sys.path.
import libtorrent as lt


def loopback_session(**settings):
    """A session on 127.0.0.1 (any port unless listen_interfaces is given),
    with the shared settings and then the caller's."""
    base = {
        'listen_interfaces': '127.0.0.1:0',
        'enable_dht': False,
        'enable_lsd': False,
        'enable_upnp': False,
        'enable_natpmp': False,
        'enable_outgoing_utp': False,
        'enable_incoming_utp': False,
        'allow_multiple_connections_per_ip': True,
        'alert_mask': 0,
    }
    base.update(settings)
    return lt.session(base)
