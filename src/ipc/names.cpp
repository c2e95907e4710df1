// Display names of module and group ids and of command codes. A leaf: every
// other unit may use it, also from within the trace path, so it has no state,
// takes no lock and allocates nothing.
#include <stddef.h>
#include <stdint.h>

#include "corvane.h"

namespace {

// Names are held in place, not by pointer: the tables are then plain
// read-only data that needs no relocation when the library is loaded (a
// pointer table costs 24 bytes of relocation per entry on 64-bit hosts).
constexpr size_t kNameRoom = 25;  // the longest name has 24 characters

struct IdName {
  uint8_t id;
  char name[kNameRoom];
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

// A byte-indexed view of a pair table, built at compile time, so that a look
// up is one bounds test and two loads: entry number + 1 per id, 0 for none.
struct ByteIndex {
  uint8_t entry[256];
};

template <size_t N>
constexpr ByteIndex MakeIndex(const IdName (&table)[N]) {
  static_assert(N < 256, "entry numbers fit a byte");
  ByteIndex index{};
  for (size_t i = 0; i < N; ++i)
    index.entry[table[i].id] = static_cast<uint8_t>(i + 1);
  return index;
}

constexpr ByteIndex kModuleIndex = MakeIndex(kModuleNames);
constexpr ByteIndex kCommandIndex = MakeIndex(kCommandNames);

template <size_t N>
const char *Lookup(const IdName (&table)[N], const ByteIndex &index, int id,
                   const char *fallback) {
  if (id < 0 || id > 255 || index.entry[id] == 0) return fallback;
  return table[index.entry[id] - 1].name;
}

}  // namespace

extern "C" const char *getStringIpcModule(int id) {
  return Lookup(kModuleNames, kModuleIndex, id, "unknown ipc mod or group");
}

extern "C" const char *getStringIpcCmd(int code) {
  return Lookup(kCommandNames, kCommandIndex, code, "unknown ipc command");
}
