-- Asks a module that answers as examples/loop.c does: a command message,
-- a raw payload and a configuration tree, each answered through rareroz.
-- Usage: lua5.1 asker.lua SOCKET TARGET   (TARGET: an id or its name)
local corvane = require "corvane"
local target = tonumber(arg[2]) or corvane.mod[arg[2]]
assert(target, "usage: asker.lua SOCKET TARGET")

corvane.start { id = "eModCli", groups = { "eGrpSystem" }, socket = arg[1],
                name = "asker" }

-- The next eResponse from the target (other messages are skipped), and its
-- sequence number.
local function response()
  for _ = 1, 50 do
    local src, dst, cmd, seq, payload = corvane.recv(5000)
    assert(src, "no answer: " .. tostring(dst))
    assert(type(seq) == "number" and dst == corvane.mod.eModCli)
    if src == target and cmd == corvane.cmd.eResponse then
      return payload, seq
    end
  end
  error("no eResponse from " .. corvane.module_name(target))
end

assert(corvane.command(target, "eGet", "ping"))
local pong, seq1 = response()
assert(corvane.command_data(pong) == "ping", "command answered")

assert(corvane.send(target, string.char(corvane.cmd.eGet, 0, 3) .. "raw\0"))
local raw, seq2 = response()
assert(corvane.command_data(raw) == "raw", "raw payload answered")
-- The target sent nothing between its two answers, of different lengths:
-- their numbers are one apart.
assert(seq2 == seq1 + 1, "answers numbered " .. seq1 .. " and " .. seq2)

local sent = { "lan", "wan",
               lan = { "ip", "mask", ip = "192.168.1.1", mask = "255.255.255.0" },
               wan = { proto = "dhcp", mtu = 1500 } }
assert(corvane.send_config(target, "eSet", sent))
-- The answer's order is the answerer's; its content is what was sent, with
-- numbers as text, and the status.
local tree = assert(corvane.decode(response()))
assert(#tree == 3 and tree.lan and tree.wan and tree.status, "nodes")
assert(tree.lan.ip == "192.168.1.1", "lan ip")
assert(tree.lan.mask == "255.255.255.0", "lan mask")
assert(tree.wan.mtu == "1500" and tree.wan.proto == "dhcp", "wan")
assert(#tree.wan == 2, "wan has two parameters")
assert(tree.status.applied == "4", "status " .. tostring(tree.status.applied))

-- A call and its answer.
local src, dst, cmd, seq, payload = corvane.call(target, "eGet", "call", 3000)
assert(src == target and cmd == corvane.cmd.eResponse, "call answered: " ..
       tostring(dst))
assert(dst == corvane.mod.eModCli and type(seq) == "number")
assert(corvane.command_data(payload) == "call", "call data")
local empty = select(5, corvane.call(target, "eGet"))
assert(corvane.command_data(empty) == "", "a call without data answered")
-- No module holds eModUpgrade: rareroz's error answer ends the call.
local none, why = corvane.call("eModUpgrade", "eGet", "x", 3000)
assert(none == nil and why == "module absent", "absent: " .. tostring(why))
local ok, err = pcall(corvane.call, "eModCli", "eGet", "x")
assert(not ok and err:find("not another module's id"), "a call to itself")

corvane.stop()
print("asker: " .. corvane.module_name(target) .. " answered")
