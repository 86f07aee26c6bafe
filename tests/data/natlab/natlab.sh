#!/usr/bin/env bash
# A NAT lab of three network namespaces joined by veth pairs:
#
#   <lab>-eng  10.26.1.2/24 --- 10.26.1.1/24  <lab>-rtr  198.51.100.1/24 --- 198.51.100.2/24 + .3  <lab>-out
#   (the engine)                 (the NAT: iptables)                          (servers: stund, fixtures)
#
# The engine's only route leads to the router; the outside host has no
# route at all beyond its own network, so nothing reaches or leaves the
# machine's own interfaces.
#
#   natlab.sh up <lab> <class>   builds the lab with one router behaviour
#   natlab.sh down <lab>         removes its namespaces (and with them every veth and rule)
#   natlab.sh check              exits 0 when ip, iptables and network namespaces work
#
# Router behaviours (<class>):
#   masquerade     source NAT keeping ports where it can; replies only from
#                  where the traffic went (a port restricted cone)
#   random         source NAT with a new random port for every flow (symmetric)
#   dnat           masquerade, and everything arriving at the outside address
#                  goes on to the engine (a full cone, the engine reachable)
#   udp-blocked    masquerade, and no UDP is forwarded at all
#   restricted     UDP mapped as dnat does (one mapping per engine port, for
#                  every destination), but a datagram from outside passes
#                  only from an address that engine port has sent to (an
#                  address restricted cone); TCP as masquerade
#   tcp-filtered   masquerade, and the outside host sends no TCP resets, so
#                  a connection that the engine began and gave up stays
#                  open in the router for its peer's port alone
set -euo pipefail

need() {
    command -v "$1" >/dev/null 2>&1 || { echo "natlab: $1 is missing (scripts/install-deps.sh installs it)" >&2; exit 2; }
}

check() {
    need ip
    need iptables
    need ipset
    [ "$(id -u)" -eq 0 ] || { echo "natlab: needs root for network namespaces" >&2; exit 2; }
    local probe="zvlabprobe$$"
    ip netns add "$probe" || { echo "natlab: cannot create network namespaces" >&2; exit 2; }
    local rc=0
    ip netns exec "$probe" iptables -t nat -S >/dev/null 2>&1 || rc=$?
    ip netns del "$probe"
    [ "$rc" -eq 0 ] || { echo "natlab: iptables does not work inside a namespace" >&2; exit 2; }
}

down() {
    local lab=$1 ns
    for ns in "$lab-eng" "$lab-rtr" "$lab-out"; do
        ip netns del "$ns" 2>/dev/null || true
    done
}

up() {
    local lab=$1 class=$2
    case "$class" in
        masquerade|random|dnat|udp-blocked|restricted|tcp-filtered) ;;
        *) echo "natlab: unknown class $class" >&2; exit 2 ;;
    esac
    check
    down "$lab"
    local eng="$lab-eng" rtr="$lab-rtr" out="$lab-out"
    # veth names (15 characters at most) carry the lab's name, so that labs
    # built at the same time never meet, not even while a pair is created.
    local e0="${lab}e0" r0="${lab}r0" r1="${lab}r1" o1="${lab}o1"
    [ ${#e0} -le 15 ] || { echo "natlab: lab name $lab is too long" >&2; exit 2; }
    ip netns add "$eng"
    ip netns add "$rtr"
    ip netns add "$out"
    ip link add $e0 netns "$eng" type veth peer name $r0 netns "$rtr"
    ip link add $r1 netns "$rtr" type veth peer name $o1 netns "$out"
    ip -n "$eng" addr add 10.26.1.2/24 dev $e0
    ip -n "$rtr" addr add 10.26.1.1/24 dev $r0
    ip -n "$rtr" addr add 198.51.100.1/24 dev $r1
    ip -n "$out" addr add 198.51.100.2/24 dev $o1
    ip -n "$out" addr add 198.51.100.3/24 dev $o1
    local ns
    for ns in "$eng" "$rtr" "$out"; do
        ip -n "$ns" link set lo up
    done
    ip -n "$eng" link set $e0 up
    ip -n "$rtr" link set $r0 up
    ip -n "$rtr" link set $r1 up
    ip -n "$out" link set $o1 up
    ip -n "$eng" route add default via 10.26.1.1
    ip netns exec "$rtr" sysctl -q -w net.ipv4.ip_forward=1

    local nat=(ip netns exec "$rtr" iptables -t nat)
    local filter=(ip netns exec "$rtr" iptables)
    case "$class" in
        random) "${nat[@]}" -A POSTROUTING -o $r1 -j MASQUERADE --random-fully ;;
        *) "${nat[@]}" -A POSTROUTING -o $r1 -j MASQUERADE ;;
    esac
    case "$class" in
        dnat)
            "${nat[@]}" -A PREROUTING -i $r1 -p udp -j DNAT --to-destination 10.26.1.2
            "${nat[@]}" -A PREROUTING -i $r1 -p tcp -j DNAT --to-destination 10.26.1.2
            ;;
        udp-blocked)
            "${filter[@]}" -A FORWARD -p udp -j DROP
            ;;
        restricted)
            "${nat[@]}" -A PREROUTING -i $r1 -p udp -j DNAT --to-destination 10.26.1.2
            # Which outside addresses each engine port has sent to; the set
            # lives in the router's namespace and goes with it.
            ip netns exec "$rtr" ipset create cone hash:ip,port,ip timeout 300
            "${filter[@]}" -A FORWARD -o $r1 -p udp -j SET --add-set cone src,src,dst --exist
            ;;
        tcp-filtered)
            ip netns exec "$out" iptables -A OUTPUT -p tcp --tcp-flags RST RST -j DROP
            # The router keeps the abandoned hole for its peer's port however
            # late the answer comes. A router that checks TCP windows takes
            # the engine's answer from its listening socket (a fresh sequence
            # number, which runs on from the hole's only with the clock) as
            # out of window once a few milliseconds have passed, and passes
            # it on without translating it.
            ip netns exec "$rtr" sysctl -q -w net.netfilter.nf_conntrack_tcp_be_liberal=1
            ;;
    esac
    # Nothing else comes in from outside unasked.
    "${filter[@]}" -A FORWARD -i $r1 -m conntrack --ctstate NEW,INVALID -j DROP
    case "$class" in
        dnat) "${filter[@]}" -I FORWARD -i $r1 -m conntrack --ctstate DNAT -j ACCEPT ;;
        restricted)
            "${filter[@]}" -I FORWARD -i $r1 -p udp -m conntrack --ctstate DNAT -m set --match-set cone dst,dst,src -j ACCEPT
            ;;
    esac
}

case "${1:-}" in
    up) up "$2" "$3" ;;
    down) down "$2" ;;
    check) check ;;
    *) echo "usage: natlab.sh up <lab> <class> | down <lab> | check" >&2; exit 2 ;;
esac
