# Sourced by the tunnel namespace test and the tunnel benchmark: the test keys and two
# network namespaces joined by a veth pair.
#   A: veth 192.168.77.1/24, default route via .2    B: veth 192.168.77.2 and .3 (binding server)

# The agent's egress keys (the edge decrypts with them) and ingress keys (the edge encrypts).
ENCR_E=2b7e151628aed2a6abf7158809cf4f3c
AUTH_E=0102030405060708090a0b0c0d0e0f1011121314
ENCR_I=000102030405060708090a0b0c0d0e0f
AUTH_I=a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3

# veth_pair_up NS_A NS_B SUFFIX: creates both namespaces and joins them (veth va_SUFFIX in A,
# vb_SUFFIX in B). Returns non-zero when the namespaces cannot be made.
veth_pair_up() {
  local a=$1 b=$2 va=va_$3 vb=vb_$3 n
  ip netns add "$a" && ip netns add "$b" || return 1
  ip link add "$va" type veth peer name "$vb"
  ip link set "$va" netns "$a"
  ip link set "$vb" netns "$b"
  ip -n "$a" addr add 192.168.77.1/24 dev "$va"
  ip -n "$b" addr add 192.168.77.2/24 dev "$vb"
  ip -n "$b" addr add 192.168.77.3/24 dev "$vb"
  for n in "$a" "$b"; do ip -n "$n" link set lo up; done
  ip -n "$a" link set "$va" up
  ip -n "$b" link set "$vb" up
  ip -n "$a" route add default via 192.168.77.2
}
