// The egress tables from IP Helper: GetAdaptersAddresses, GetIpForwardTable2 and
// GetUnicastIpAddressTable. Each table is released before its reader returns.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <windows.h>

#include <cstring>
#include <vector>

#include "platform/default_egress.hpp"
#include "platform/win/ip_helper_text_win.hpp"

namespace tavrix::platform {

namespace {

// Frees a MIB table on every path, exactly once.
template <class T>
class MibTable {
 public:
  ~MibTable() {
    if (table_ != nullptr) ::FreeMibTable(table_);
  }
  // Where the IP Helper call stores its table pointer. Use it for one call on an empty object: a
  // second call would overwrite the pointer and the first table would never be freed.
  T** out() { return &table_; }
  T* operator->() const { return table_; }

 private:
  T* table_ = nullptr;
};

// A family other than AF_INET6 is read as IPv4: four bytes in network order go to the front of
// `bytes`, and `v6` keeps its default.
IpAddress address_of(const SOCKADDR_INET& a) {
  IpAddress out;
  if (a.si_family == AF_INET6) {
    out.v6 = true;
    std::memcpy(out.bytes.data(), &a.Ipv6.sin6_addr, 16);
  } else {
    std::memcpy(out.bytes.data(), &a.Ipv4.sin_addr, 4);
  }
  return out;
}

// Each call reads its table afresh and nothing is kept between calls, so the three results are
// snapshots of slightly different moments. The interface LUID is the value that all three kinds of
// row carry.
class WinEgressTables : public EgressTables {
 public:
  util::Result<std::vector<AdapterRow>> adapters() override {
    constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    // 8-byte aligned, zero-filled.
    std::vector<std::uint64_t> buffer(16384 / sizeof(std::uint64_t), 0);
    ULONG size = 16384;
    ULONG status = ERROR_BUFFER_OVERFLOW;
    // On overflow the call writes the size it needs to `size`, but the adapter list can grow again
    // before the next call, hence up to three tries.
    for (int call = 0; call < 3; ++call) {
      status = ::GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                      reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
      if (status != ERROR_BUFFER_OVERFLOW) break;
      // Rounds up to whole 8-byte words, then `size` is set to the real capacity: a need of 16385
      // bytes gives 2049 words, or 16392 bytes.
      buffer.assign((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0);
      size = static_cast<ULONG>(buffer.size() * sizeof(std::uint64_t));
    }
    if (status == ERROR_BUFFER_OVERFLOW) return util::error("adapter enumeration changed repeatedly");
    if (status != NO_ERROR) return util::error("adapter enumeration failed: " + std::to_string(status));

    std::vector<AdapterRow> rows;
    // The adapters form a linked list inside `buffer`, and the name pointers lead into it too, so
    // the rows must hold copies.
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
      AdapterRow row;
      // A name that is not valid UTF-16 comes back without a value; the adapter is still listed.
      row.friendly_name = win::utf16_strict(a->FriendlyName);
      row.description = win::utf16_strict(a->Description);
      row.up = a->OperStatus == IfOperStatusUp;
      row.luid = a->Luid.Value;
      row.if_index = a->IfIndex;
      row.ipv6_if_index = a->Ipv6IfIndex;
      row.ipv4_metric = a->Ipv4Metric;
      row.ipv6_metric = a->Ipv6Metric;
      rows.push_back(std::move(row));
    }
    return rows;
  }

  util::Result<std::vector<RouteRow>> routes() override {
    MibTable<MIB_IPFORWARD_TABLE2> table;
    const DWORD status = ::GetIpForwardTable2(AF_UNSPEC, table.out());
    // IP Helper returns the error code itself instead of setting the last error, so `status` is
    // what gets turned into text.
    if (status != NO_ERROR) return util::error(win::hresult_error_text(static_cast<std::int32_t>(status)));
    std::vector<RouteRow> rows;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      const MIB_IPFORWARD_ROW2& r = table->Table[i];
      RouteRow row;
      row.interface_luid = r.InterfaceLuid.Value;
      row.destination_v6 = r.DestinationPrefix.Prefix.si_family != AF_INET;
      // A length of 0 matches every address of the family, which is how a default route appears.
      row.prefix_length = r.DestinationPrefix.PrefixLength;
      row.next_hop = address_of(r.NextHop);
      // This is the route's own metric. Windows ranks routes by this plus the interface metric,
      // which is in the adapter row.
      row.metric = r.Metric;
      rows.push_back(row);
    }
    return rows;
  }

  util::Result<std::vector<UnicastRow>> ipv6_addresses() override {
    MibTable<MIB_UNICASTIPADDRESS_TABLE> table;
    const DWORD status = ::GetUnicastIpAddressTable(AF_INET6, table.out());
    if (status != NO_ERROR) return util::error(win::hresult_error_text(static_cast<std::int32_t>(status)));
    std::vector<UnicastRow> rows;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      const MIB_UNICASTIPADDRESS_ROW& r = table->Table[i];
      if (r.Address.si_family != AF_INET6) continue;
      UnicastRow row;
      std::memcpy(row.address.data(), &r.Address.Ipv6.sin6_addr, 16);
      row.interface_luid = r.InterfaceLuid.Value;
      row.preferred_lifetime = r.PreferredLifetime;
      row.skip_as_source = r.SkipAsSource != FALSE;
      row.dad_state = static_cast<std::uint32_t>(r.DadState);
      rows.push_back(row);
    }
    return rows;
  }
};

}  // namespace

std::unique_ptr<EgressTables> make_egress_tables() { return std::make_unique<WinEgressTables>(); }

}  // namespace tavrix::platform
