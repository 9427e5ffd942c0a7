"""The Python side's identifier layout and flag bits (vartel.wire) agree
with the native codec's: every command type to every node encodes to the
identifier wire.can_id gives and decodes back, and each SocketCAN flag makes
a frame not ours."""
import pytest

import vavazuve as vz
import vartel
from vartel import protocol, wire


def test_every_type_and_node_has_the_identifier_of_the_layout():
    for cmd in protocol.COMMANDS:
        for node in range(32):
            m = vz.VartelMsg()
            m.type = vz.VartelCmdType(cmd.code)
            ident, data = protocol.encode(m, node)
            assert ident == wire.can_id(cmd.code, node)
            assert (wire.type_of(ident), wire.node_of(ident)) == (cmd.code, node)
            back = vartel.decode(ident, data)
            assert (int(back.type), back.dst_id) == (cmd.code, node)


@pytest.mark.parametrize("flag, reason", [
    (wire.CAN_EFF_FLAG, "extended"), (wire.CAN_RTR_FLAG, "remote"), (wire.CAN_ERR_FLAG, "error"),
])
def test_each_flag_makes_a_frame_not_ours(flag, reason):
    m = vz.VartelMsg()
    m.type = vz.HEARTBEAT
    ident, data = protocol.encode(m, 3)
    with pytest.raises(vartel.NotOurs, match=reason):
        vartel.decode(ident | flag, data)
