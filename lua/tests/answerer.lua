-- A Lua module that answers as examples/loop.c does: eGet (a command
-- message) with eResponse and the same data, eSet (a configuration tree)
-- with eResponse and the same tree plus the node "status", whose parameter
-- "applied" counts the parameters received. eStopModule ends it.
-- Usage: lua5.1 answerer.lua SOCKET
local corvane = require "corvane"

corvane.start { id = "eModLua", groups = { "eGrpSystem" }, socket = arg[1],
                name = "answerer" }
print("answerer: ready")
io.stdout:flush()

while true do
  local src, dst, cmd, seq, payload = corvane.recv(1000)
  if src == nil and dst == "link down" then break end
  if cmd == corvane.cmd.eGet then
    local data = corvane.command_data(payload)
    if data then corvane.command(src, "eResponse", data) end
  elseif cmd == corvane.cmd.eSet then
    local tree = corvane.decode(payload)
    if tree then
      local applied = 0
      for _, node in ipairs(tree) do applied = applied + #tree[node] end
      tree[#tree + 1] = "status"
      tree.status = { applied = applied }
      corvane.send_config(src, "eResponse", tree)
    end
  elseif cmd == corvane.cmd.eStopModule then
    break
  end
end
corvane.stop()
print("answerer: stopped")
