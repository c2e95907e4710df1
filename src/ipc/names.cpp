// Display names of module and group ids and of command codes. A leaf: every
// other unit may use it, also from within the trace path, so it has no state,
// takes no lock and allocates nothing.
#include <stddef.h>
#include <stdint.h>

#include "corvane.h"

namespace {

// The pair tables below are only read at compile time: they are packed
// into one pool of names per table, indexed by id. The library then carries
// the names once, as plain read-only bytes that need no relocation when it
// is loaded (a table of pointers costs 24 bytes of relocation per entry on
// 64-bit hosts).
struct IdName {
  int id;
  const char *name;
};

constexpr IdName kModuleNames[] = {
    {eModIpcCore, "ipc-core"},
    {eModVoip, "voip"},
    {eModWeb, "web"},
    {eModSnmp, "snmp"},
    {eModConfigd, "configd"},
    {eModNetworkd, "networkd"},
    {eModSwitchd, "switchd"},
    {eModUpgrade, "upgrade"},
    {eModCli, "cli"},
    {eModArmupd, "armupd"},
    {eModClient069, "client069"},
    {eModLua, "lua"},
    {eModCfgClient069, "cfgclient069"},
    {eModImonitor, "imonitor"},
    {eModMaepd, "maepd"},
    {eModDriverManager, "driver manager"},
    {eModAtCmdSender, "AT cmd sender"},
    {eModGetSetUpgradeStatus, "get/set upgrade status"},
    {eModControl, "control"},
    {eGrpVoip, "voip group"},
    {eGrpNetwork, "network group"},
    {eGrpSnmp, "snmp group"},
    {eGrpSwitch, "switch group"},
    {eGrpConfig, "config group"},
    {eGrpMonitoring, "monitoring group"},
    {eGrpSystem, "system group"},
    {eGrpAllModules, "all modules"},
};

#define CMD(name) \
  { name, #name }
constexpr IdName kCommandNames[] = {
    CMD(eGet),
    CMD(eSet),
    CMD(eResponse),
    CMD(eNotify),
    CMD(eSave),
    CMD(eReRead),
    CMD(eIpcErr),
    CMD(eOk),
    CMD(eError),
    CMD(eMDIO_w),
    CMD(eMDIO_r),
    CMD(eUpdateSwitch),
    CMD(eSwitch_status_get),
    CMD(eSwitch_status_resp),
    CMD(eUpdateRoutes),
    CMD(eUpdateStaticRoutes),
    CMD(eStopModule),
    CMD(eSwitchConfigured),
    CMD(eCmdAck),
    CMD(eFxsMonitoring),
    CMD(eDHCPParams),
    CMD(eCmdStatPort),
    CMD(eResStatPort),
    CMD(eForsePPPoERoute),
    CMD(eForseDefRoute),
    CMD(eCmdMonitoring),
    CMD(eResMonitoring),
    CMD(eSwitchPrivate),
    CMD(eMgmtIfGet),
    CMD(eMgmtIfReply),
    CMD(eInterfaceState),
    CMD(eSetupDns),
    CMD(eSetupStaticRoute),
    CMD(eRebootDevice),
    CMD(eVPNStatus),
    CMD(eConfigStatus),
    CMD(eUpgradeStatus),
    CMD(eWPSControl),
    CMD(eReset),
    CMD(eStartPBC),
    CMD(eStartPin2G),
    CMD(eStartPin5G),
    CMD(eWiFiOnOff),
    CMD(eWPSUnlock),
    CMD(eModemConnected),
    CMD(eModemDisconnected),
    CMD(eModemStatus),
    CMD(eStartScanWiFi),
    CMD(eStartScanWiFiAck),
    CMD(eDHCPv6Params),
    CMD(eRDNSSParams),
    CMD(eDongleStatus),
    CMD(eSipRegistration),
    CMD(eSipRegistrationAck),
    CMD(eSipUnregistration),
    CMD(eSipUnregistrationAck),
    CMD(eUpdateVoipStats),
    CMD(eResetSipProfile),
    CMD(eSetMoni),
    CMD(ePPPManual),
    CMD(eNetworkReady),
    CMD(eNetworkNotReady),
    CMD(eGetNetworkState),
    CMD(eImonitorStatus),
    CMD(eATCommand),
    CMD(eKeyPhone),
    CMD(eUpdatePortsStatus),
    CMD(eNeedDettach),
    CMD(eNetworkNotify),
    CMD(eSavePhoneBook),
    CMD(eRestorePhoneBook),
    CMD(eDDNSStatus),
    CMD(eChangedCredentials),
    CMD(eUpdateRegistrateStatus),
    CMD(eCallRinging),
    CMD(eCallTalking),
    CMD(eCallStart),
    CMD(eCallEnd),
    CMD(eTimeChanged),
    CMD(eCallReceiveInvite),
    CMD(eCallSendInvite),
    CMD(eCallTrying),
    CMD(eStartSound),
    CMD(eStopSound),
    CMD(eDialStart),
    CMD(eDialStop),
    CMD(eNotifyResponse),
    CMD(eGenerateDTMF),
    CMD(eResponseGenerateDTMF),
    CMD(eResponseDTMFSeq),
    CMD(eDetectDTMF),
    CMD(eResponseDetectDTMF),
    CMD(eReceiveSIPMessage),
    CMD(eSendSIPMessage),
    CMD(eSavePhoneMessages),
    CMD(eRestorePhoneMessages),
    CMD(eSIPMessageReply),
    CMD(eMaxNumberOfCalls),
    CMD(eUpdateLLDPNetworkPolicy),
    CMD(eUpdatePhoneBook),
    CMD(eNotifyVoiceMail),
    CMD(eAutoAnswer),
    CMD(eCallHide),
    CMD(eGetRemotePhoneBook),
    CMD(eNotifyBLF),
    CMD(eNotifyRAS),
    CMD(eCallState),
    CMD(eVoipStarted),
    CMD(eControl),
    CMD(eDowngradeConfig),
    CMD(eCheckSync),
};
#undef CMD

static_assert(sizeof kModuleNames / sizeof kModuleNames[0] == 27,
              "19 modules, 7 groups and all modules");
static_assert(sizeof kCommandNames / sizeof kCommandNames[0] == 111,
              "111 assigned command codes");

template <size_t N>
constexpr size_t PoolBytes(const IdName (&table)[N]) {
  size_t bytes = 0;
  for (size_t i = 0; i < N; ++i) {
    const char *p = table[i].name;
    while (*p++ != '\0') ++bytes;
    ++bytes;
  }
  return bytes;
}

template <size_t N>
constexpr bool IdsAscend(const IdName (&table)[N]) {
  for (size_t i = 1; i < N; ++i)
    if (table[i - 1].id >= table[i].id) return false;
  return table[0].id >= 0 && table[N - 1].id <= 255;
}

// The ids of a table in ascending order, the offset of each one's name in
// text, and the names, each ended by a 0 byte.
template <size_t Bytes, size_t N>
struct NamePool {
  uint8_t id[N];
  uint16_t offset[N];
  char text[Bytes];
};

template <size_t Bytes, size_t N>
constexpr NamePool<Bytes, N> MakePool(const IdName (&table)[N]) {
  static_assert(Bytes <= 0xFFFF, "offsets fit 16 bits");
  NamePool<Bytes, N> pool{};
  size_t at = 0;
  for (size_t i = 0; i < N; ++i) {
    pool.id[i] = static_cast<uint8_t>(table[i].id);
    pool.offset[i] = static_cast<uint16_t>(at);
    const char *p = table[i].name;
    do {
      pool.text[at++] = *p;
    } while (*p++ != '\0');
  }
  return pool;
}

static_assert(IdsAscend(kModuleNames), "module table in id order");
static_assert(IdsAscend(kCommandNames), "command table in code order");

constexpr auto kModulePool = MakePool<PoolBytes(kModuleNames)>(kModuleNames);
constexpr auto kCommandPool = MakePool<PoolBytes(kCommandNames)>(kCommandNames);

// A binary search of the ids: at most 7 steps for the commands' table. One
// copy serves both tables.
__attribute__((noinline)) const char *Lookup(const uint8_t *ids,
                                             const uint16_t *offsets,
                                             const char *text, size_t n, int id,
                                             const char *fallback) {
  if (id < 0 || id > 255) return fallback;
  size_t lo = 0, hi = n;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (ids[mid] < id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == n || ids[lo] != id) return fallback;
  return text + offsets[lo];
}

template <size_t Bytes, size_t N>
const char *Lookup(const NamePool<Bytes, N> &pool, int id,
                   const char *fallback) {
  return Lookup(pool.id, pool.offset, pool.text, N, id, fallback);
}

}  // namespace

extern "C" const char *getStringIpcModule(int id) {
  return Lookup(kModulePool, id, "unknown ipc mod or group");
}

extern "C" const char *getStringIpcCmd(int code) {
  return Lookup(kCommandPool, code, "unknown ipc command");
}
