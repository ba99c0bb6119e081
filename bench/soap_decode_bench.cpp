// Decoding 10,000 virtual machines with "summary", "config" and "guest" into the VM records,
// objects per second and the peak resident set size: from one RetrievePropertiesEx response,
// and from the page files of a paged retrieval read one at a time as the client reads pages.
// Run the two benchmarks in processes of their own (--benchmark_filter) for their peaks.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vsphere/mapping.h"
#include "vsphere/property.h"
#include "vsphere/records.h"
#include "vsphere/soap.h"
#include "vsphere/vim.h"

namespace {

// The property sets of one recorded simulator VM (summary, config, guest).
const char* const kVmPropSets =
    R"XML(<propSet><name>name</name><val xmlns:XMLSchema-instance="http://www.w3.org/2001/XMLSchema-)XML"
    R"XML(instance" XMLSchema-instance:type="xsd:string">ha-host_VM0</val></propSet><propSet><name>s)XML"
    R"XML(ummary</name><val xmlns:XMLSchema-instance="http://www.w3.org/2001/XMLSchema-instance" XML)XML"
    R"XML(Schema-instance:type="VirtualMachineSummary"><vm type="VirtualMachine">vm-9</vm><runtime><)XML"
    R"XML(host type="HostSystem">ha-host</host><connectionState>connected</connectionState><powerSta)XML"
    R"XML(te>poweredOn</powerState><toolsInstallerMounted>false</toolsInstallerMounted><bootTime>202)XML"
    R"XML(6-12-16T12:26:20.473900454Z</bootTime><numMksConnections>0</numMksConnections></runtime><g)XML"
    R"XML(uest><guestId>otherGuest</guestId><toolsStatus>toolsNotInstalled</toolsStatus></guest><con)XML"
    R"XML(fig><name>ha-host_VM0</name><template>false</template><vmPathName>[LocalDS_0] ha-host_VM0/)XML"
    R"XML(ha-host_VM0.vmx</vmPathName><memorySizeMB>32</memorySizeMB><numCpu>1</numCpu><numEthernetC)XML"
    R"XML(ards>1</numEthernetCards><numVirtualDisks>1</numVirtualDisks><uuid>b03b24de-847f-5b0d-85f4)XML"
    R"XML(-221b300038a8</uuid><instanceUuid>5c6c5a36-df4d-524e-ab5d-4b1bb43ee274</instanceUuid><gues)XML"
    R"XML(tId>otherGuest</guestId><guestFullName>otherGuest</guestFullName></config><storage><commit)XML"
    R"XML(ted>0</committed><uncommitted>0</uncommitted><unshared>0</unshared><timestamp>2026-12-16T1)XML"
    R"XML(2:26:20.473068586Z</timestamp></storage><quickStats><guestHeartbeatStatus>gray</guestHeart)XML"
    R"XML(beatStatus></quickStats><overallStatus>green</overallStatus></val></propSet><propSet><name)XML"
    R"XML(>config</name><val xmlns:XMLSchema-instance="http://www.w3.org/2001/XMLSchema-instance" XM)XML"
    R"XML(LSchema-instance:type="VirtualMachineConfigInfo"><changeVersion></changeVersion><modified>)XML"
    R"XML(2026-12-16T12:26:20.470373134Z</modified><name>ha-host_VM0</name><guestFullName>otherGuest)XML"
    R"XML(</guestFullName><version>vmx-13</version><uuid>b03b24de-847f-5b0d-85f4-221b300038a8</uuid>)XML"
    R"XML(<instanceUuid>5c6c5a36-df4d-524e-ab5d-4b1bb43ee274</instanceUuid><template>false</template)XML"
    R"XML(><guestId>otherGuest</guestId><alternateGuestName></alternateGuestName><files><vmPathName>)XML"
    R"XML([LocalDS_0] ha-host_VM0/ha-host_VM0.vmx</vmPathName><snapshotDirectory>[LocalDS_0] ha-host)XML"
    R"XML(_VM0</snapshotDirectory><suspendDirectory>[LocalDS_0] ha-host_VM0</suspendDirectory><logDi)XML"
    R"XML(rectory>[LocalDS_0] ha-host_VM0</logDirectory></files><tools></tools><flags></flags><defau)XML"
    R"XML(ltPowerOps></defaultPowerOps><hardware><numCPU>1</numCPU><numCoresPerSocket>1</numCoresPer)XML"
    R"XML(Socket><memoryMB>32</memoryMB><device XMLSchema-instance:type="VirtualIDEController"><key>)XML"
    R"XML(200</key><deviceInfo XMLSchema-instance:type="Description"><label>IDE 0</label><summary>ID)XML"
    R"XML(E 0</summary></deviceInfo><busNumber>0</busNumber></device><device XMLSchema-instance:type)XML"
    R"XML(="VirtualIDEController"><key>201</key><deviceInfo XMLSchema-instance:type="Description"><l)XML"
    R"XML(abel>IDE 1</label><summary>IDE 1</summary></deviceInfo><busNumber>1</busNumber></device><d)XML"
    R"XML(evice XMLSchema-instance:type="VirtualPS2Controller"><key>300</key><deviceInfo XMLSchema-i)XML"
    R"XML(nstance:type="Description"><label>PS2 controller 0</label><summary>PS2 controller 0</summa)XML"
    R"XML(ry></deviceInfo><busNumber>0</busNumber><device>600</device><device>700</device></device><)XML"
    R"XML(device XMLSchema-instance:type="VirtualPCIController"><key>100</key><deviceInfo XMLSchema-)XML"
    R"XML(instance:type="Description"><label>PCI controller 0</label><summary>PCI controller 0</summ)XML"
    R"XML(ary></deviceInfo><busNumber>0</busNumber><device>500</device><device>12000</device></devic)XML"
    R"XML(e><device XMLSchema-instance:type="VirtualSIOController"><key>400</key><deviceInfo XMLSche)XML"
    R"XML(ma-instance:type="Description"><label>SIO controller 0</label><summary>SIO controller 0</s)XML"
    R"XML(ummary></deviceInfo><busNumber>0</busNumber></device><device XMLSchema-instance:type="Virt)XML"
    R"XML(ualKeyboard"><key>600</key><deviceInfo XMLSchema-instance:type="Description"><label>Keyboa)XML"
    R"XML(rd </label><summary>Keyboard</summary></deviceInfo><controllerKey>300</controllerKey><unit)XML"
    R"XML(Number>0</unitNumber></device><device XMLSchema-instance:type="VirtualPointingDevice"><key)XML"
    R"XML(>700</key><deviceInfo XMLSchema-instance:type="Description"><label>Pointing device</label>)XML"
    R"XML(<summary>Pointing device; Device</summary></deviceInfo><backing XMLSchema-instance:type="V)XML"
    R"XML(irtualPointingDeviceDeviceBackingInfo"><deviceName></deviceName><useAutoDetect>false</useA)XML"
    R"XML(utoDetect><hostPointingDevice>autodetect</hostPointingDevice></backing><controllerKey>300<)XML"
    R"XML(/controllerKey><unitNumber>1</unitNumber></device><device XMLSchema-instance:type="Virtual)XML"
    R"XML(MachineVideoCard"><key>500</key><deviceInfo XMLSchema-instance:type="Description"><label>V)XML"
    R"XML(ideo card </label><summary>Video card</summary></deviceInfo><controllerKey>100</controller)XML"
    R"XML(Key><unitNumber>0</unitNumber><videoRamSizeInKB>4096</videoRamSizeInKB><numDisplays>1</num)XML"
    R"XML(Displays><useAutoDetect>false</useAutoDetect><enable3DSupport>false</enable3DSupport><use3)XML"
    R"XML(dRenderer>automatic</use3dRenderer><graphicsMemorySizeInKB>262144</graphicsMemorySizeInKB>)XML"
    R"XML(</device><device XMLSchema-instance:type="VirtualMachineVMCIDevice"><key>12000</key><devic)XML"
    R"XML(eInfo XMLSchema-instance:type="Description"><label>VMCI device</label><summary>Device on t)XML"
    R"XML(he virtual machine PCI bus that provides support for the virtual machine communication int)XML"
    R"XML(erface</summary></deviceInfo><controllerKey>100</controllerKey><unitNumber>17</unitNumber>)XML"
    R"XML(<id>-1</id><allowUnrestrictedCommunication>false</allowUnrestrictedCommunication><filterEn)XML"
    R"XML(able>true</filterEnable></device><device XMLSchema-instance:type="ParaVirtualSCSIControlle)XML"
    R"XML(r"><key>202</key><deviceInfo XMLSchema-instance:type="Description"><label>pvscsi-202</labe)XML"
    R"XML(l><summary>pvscsi-202</summary></deviceInfo><busNumber>0</busNumber><sharedBus>noSharing</)XML"
    R"XML(sharedBus><scsiCtlrUnitNumber>7</scsiCtlrUnitNumber></device><device XMLSchema-instance:ty)XML"
    R"XML(pe="VirtualCdrom"><key>1697971134</key><deviceInfo XMLSchema-instance:type="Description"><)XML"
    R"XML(label>cdrom-1697971134</label><summary>cdrom-1697971134</summary></deviceInfo><backing XML)XML"
    R"XML(Schema-instance:type="VirtualCdromAtapiBackingInfo"><deviceName>cdrom--201-824637404272</d)XML"
    R"XML(eviceName><useAutoDetect>false</useAutoDetect></backing><connectable><startConnected>true<)XML"
    R"XML(/startConnected><allowGuestControl>true</allowGuestControl><connected>true</connected></co)XML"
    R"XML(nnectable><controllerKey>202</controllerKey><unitNumber>0</unitNumber></device><device XML)XML"
    R"XML(Schema-instance:type="VirtualDisk"><key>255511522</key><deviceInfo XMLSchema-instance:type)XML"
    R"XML(="Description"><label>disk-202-0</label><summary>1,024 KB</summary></deviceInfo><backing X)XML"
    R"XML(MLSchema-instance:type="VirtualDiskFlatVer2BackingInfo"><fileName>[LocalDS_0] ha-host_VM0/)XML"
    R"XML(disk1.vmdk</fileName><datastore type="Datastore">/tmp/govcsim-ha-datacenter-LocalDS_0-3264)XML"
    R"XML(29081@ha-folder-datastore</datastore><diskMode>persistent</diskMode><split>false</split><w)XML"
    R"XML(riteThrough>false</writeThrough><thinProvisioned>true</thinProvisioned><eagerlyScrub>false)XML"
    R"XML(</eagerlyScrub><digestEnabled>false</digestEnabled></backing><controllerKey>202</controlle)XML"
    R"XML(rKey><unitNumber>0</unitNumber><capacityInKB>1024</capacityInKB></device><device XMLSchema)XML"
    R"XML(-instance:type="VirtualE1000"><key>4000</key><deviceInfo XMLSchema-instance:type="Descript)XML"
    R"XML(ion"><label>ethernet-0</label><summary>VM Network</summary></deviceInfo><backing XMLSchema)XML"
    R"XML(-instance:type="VirtualEthernetCardNetworkBackingInfo"><deviceName>VM Network</deviceName>)XML"
    R"XML(<useAutoDetect>false</useAutoDetect><network type="Network">HaNetwork-VM Network</network>)XML"
    R"XML(<inPassthroughMode>false</inPassthroughMode></backing><connectable><startConnected>true</s)XML"
    R"XML(tartConnected><allowGuestControl>true</allowGuestControl><connected>false</connected><stat)XML"
    R"XML(us>untried</status></connectable><slotInfo XMLSchema-instance:type="VirtualDevicePciBusSlo)XML"
    R"XML(tInfo"><pciSlotNumber>32</pciSlotNumber></slotInfo><controllerKey>100</controllerKey><unit)XML"
    R"XML(Number>7</unitNumber><addressType>generated</addressType><macAddress>00:0c:29:38:61:38</ma)XML"
    R"XML(cAddress><wakeOnLanEnabled>true</wakeOnLanEnabled></device></hardware><cpuAllocation><rese)XML"
    R"XML(rvation>0</reservation><expandableReservation>true</expandableReservation><limit>-1</limit)XML"
    R"XML(><shares><shares>0</shares><level>normal</level></shares></cpuAllocation><memoryAllocation)XML"
    R"XML(><reservation>0</reservation><expandableReservation>true</expandableReservation><limit>-1<)XML"
    R"XML(/limit><shares><shares>0</shares><level>normal</level></shares></memoryAllocation><latency)XML"
    R"XML(Sensitivity><level>normal</level></latencySensitivity><extraConfig XMLSchema-instance:type)XML"
    R"XML(="OptionValue"><key>govcsim</key><value XMLSchema-instance:type="xsd:string">TRUE</value><)XML"
    R"XML(/extraConfig><bootOptions></bootOptions><firmware>bios</firmware></val></propSet><propSet>)XML"
    R"XML(<name>guest</name><val xmlns:XMLSchema-instance="http://www.w3.org/2001/XMLSchema-instance)XML"
    R"XML(" XMLSchema-instance:type="GuestInfo"><toolsStatus>toolsOk</toolsStatus><toolsVersionStatu)XML"
    R"XML(s2>guestToolsCurrent</toolsVersionStatus2><toolsRunningStatus>guestToolsRunning</toolsRunn)XML"
    R"XML(ingStatus><toolsVersion>0</toolsVersion><guestFamily>linuxGuest</guestFamily><guestFullNam)XML"
    R"XML(e>Other 3.x or later Linux (64-bit)</guestFullName><hostName>dc0_h0_vm0.sim.invalid</hostN)XML"
    R"XML(ame><ipAddress>127.0.10.13</ipAddress><net><ipAddress>127.0.10.13</ipAddress><ipAddress>fe)XML"
    R"XML(80::250:56ff:fe00:1</ipAddress><macAddress>00:0c:29:36:63:62</macAddress><connected>true</)XML"
    R"XML(connected><deviceConfigId>4000</deviceConfigId><ipConfig><ipAddress><ipAddress>127.0.10.13)XML"
    R"XML(</ipAddress><prefixLength>8</prefixLength><state>preferred</state></ipAddress><ipAddress><)XML"
    R"XML(ipAddress>fe80::250:56ff:fe00:1</ipAddress><prefixLength>64</prefixLength><state>unknown</)XML"
    R"XML(state></ipAddress></ipConfig></net><disk><diskPath>/</diskPath><capacity>1073741824</capac)XML"
    R"XML(ity><freeSpace>629145600</freeSpace><filesystemType>ext4</filesystemType></disk><guestStat)XML"
    R"XML(e>running</guestState></val></propSet>)XML";

// A response of `method` with the machines vm-(1000 + first) to vm-(1000 + first + count - 1)
// and, when not empty, a continuation token.
std::string Response(int first, int count, const std::string& method = "RetrievePropertiesEx",
                     const std::string& token = "") {
  // The recorded property sets use xsd:string as a type but declare only their own
  // XMLSchema-instance prefix, so the envelope has to declare xsd for them.
  std::string body = R"(<?xml version="1.0" encoding="UTF-8"?><soapenv:Envelope )"
                     R"(xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" )"
                     R"(xmlns:xsd="http://www.w3.org/2001/XMLSchema" )"
                     R"(xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><soapenv:Body>)";
  // The element is named after the method, RetrievePropertiesExResponse for instance, and the
  // benchmarks pass the same method name to Document::Parse, so the two must agree.
  body += "<" + method + R"(Response xmlns="urn:vim25"><returnval>)";
  // An empty token leaves the element out, which is how the last page of a retrieval and the
  // single large response are marked as complete.
  if (!token.empty()) body += "<token>" + token + "</token>";
  const std::string props(kVmPropSets);
  // Room for everything at once: each machine adds 55 bytes of tags and a 4 or 5 digit number
  // around its property sets, at most 60 of the 64 allowed, and 512 covers the envelope. Growing
  // the string instead would hold the old and the new buffer together for a moment and could raise
  // the peak the benchmark reports.
  body.reserve(static_cast<std::size_t>(count) * (props.size() + 64) + 512);
  for (int i = first; i < first + count; ++i) {
    // Only this reference differs between machines. Name, UUIDs and devices repeat in each of
    // them, so every object costs the decoder the same work.
    body += "<objects><obj type=\"VirtualMachine\">vm-" + std::to_string(1000 + i) + "</obj>";
    body += props;
    body += "</objects>";
  }
  body += "</returnval></" + method + "Response></soapenv:Body></soapenv:Envelope>";
  return body;
}
// The whole inventory in one response without a token. The first benchmark and Dump both build
// their input here, so a peer measured on the dumped file gets the same bytes.
std::string Response(int count) { return Response(0, count); }

// The response is built once, before the timed loop. An iteration covers the whole way from text
// to model records: parse the envelope, collect the objects, decode and convert each one, and free
// all of it again when the loop body ends.
void BM_DecodeVirtualMachines(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::string body = Response(count);
  std::size_t decoded = 0;
  for (auto _ : state) {
    // The body is passed without a move because the next iteration parses the same text again.
    auto doc = vmwp::vsphere::Document::Parse(body, "RetrievePropertiesEx", 200);
    // SkipWithError only marks the run as failed and does not leave the function, so the return is
    // needed to keep the code below from using a document that is not there.
    if (!doc.ok()) {
      state.SkipWithError("response does not parse");
      return;
    }
    // DecodeObjects fills this vector and returns the continuation token, which is dropped here
    // because a single response carries none.
    std::vector<vmwp::vsphere::ObjectContent> objs;
    (void)vmwp::vsphere::DecodeObjects((*doc)->ReturnVal(), objs);
    std::vector<vmwp::model::VirtualMachine> vms;
    // The object count is known by now, so the records take one allocation. The paged benchmark
    // cannot do this, as it learns of its objects page by page.
    vms.reserve(objs.size());
    for (const auto& oc : objs) {
      // Two steps per machine, both timed: the property sets become the vSphere record, and that
      // becomes the model record.
      vms.push_back(vmwp::vsphere::ConvertVirtualMachine(vmwp::vsphere::DecodeVirtualMachine(oc)));
    }
    decoded = vms.size();
    // Makes the records count as used, so the compiler cannot drop the work that built them.
    benchmark::DoNotOptimize(vms.data());
  }
  // A decoder that loses objects would look fast, so a wrong count turns the result into an error.
  // The count checked is that of the last iteration.
  if (decoded != static_cast<std::size_t>(count)) state.SkipWithError("wrong number of VMs");
  // The library divides this total by the measured time. With 10,000 machines, 5 iterations give
  // 50,000 items.
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Linux reports ru_maxrss in KiB, so 204800 becomes 200 MiB. It is the high-water mark of the
  // process since its start and does not fall when memory is freed, so it includes the response
  // text as well as the decoded data.
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  state.counters["response_MiB"] = static_cast<double>(body.size()) / (1024.0 * 1024.0);
}
// Shared by the benchmark arguments, WritePages and the dumps. The paged benchmark compares its
// result with its argument, so the pages written and that argument have to come from the same
// number.
constexpr int kVmCount = 10000;
BENCHMARK(BM_DecodeVirtualMachines)->Arg(kVmCount)->Unit(benchmark::kMillisecond);

// The pages of a retrieval of kVmCount machines in pages of `page_size`, as the server answers
// them: the first to RetrievePropertiesEx, the rest to ContinueRetrievePropertiesEx, every page
// but the last with a token. Written as page-0000.xml, page-0001.xml, ... into `dir`.
bool WritePages(const std::filesystem::path& dir, int page_size) {
  // A directory that already exists is fine; one that cannot be created throws.
  std::filesystem::create_directories(dir);
  // Rounds up so that a partly filled last page is counted. Pages of 3000 give 12999 / 3000 = 4
  // pages, the last with 1000 machines. page_size must be greater than zero.
  const int pages = (kVmCount + page_size - 1) / page_size;
  for (int p = 0; p < pages; ++p) {
    // Machine numbers run on across pages: with pages of 3000, page 2 starts at index 6000, which
    // is vm-7000.
    const int first = p * page_size;
    // With 4 pages, pages 0 to 2 carry token-1 to token-3 and page 3 carries none. The benchmark
    // checks for this pattern when it reads them back.
    const std::string body =
        Response(first, std::min(page_size, kVmCount - first),
                 p == 0 ? "RetrievePropertiesEx" : "ContinueRetrievePropertiesEx",
                 p + 1 < pages ? "token-" + std::to_string(p + 1) : "");
    char name[32];
    // The zero padding makes name order equal page order, which PageFiles relies on. Four digits
    // are enough: even one machine per page ends at page-9999.
    std::snprintf(name, sizeof name, "page-%04d.xml", p);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    if (!out) return false;
  }
  return true;
}

// The page files of `dir` in name order.
std::vector<std::filesystem::path> PageFiles(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    // Other files in the directory are skipped, so a given directory may also hold notes or logs.
    // Subdirectories are not searched.
    if (e.path().extension() == ".xml") out.push_back(e.path());
  }
  // The directory iterator gives no particular order, yet the index in this list decides which
  // method name a page is parsed with and which page must lack a token. Page files supplied from
  // elsewhere therefore need names that sort in retrieval order.
  std::sort(out.begin(), out.end());
  return out;
}

// A file's bytes in a string of exactly its size, as a response body arrives.
std::string ReadPage(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Taking the size first gives the string its full length in one allocation, with no growing and
  // copying that would add to the measured memory. file_size throws when the file is missing.
  std::string text(std::filesystem::file_size(path), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

// The page files of SOAP_DECODE_PAGES, or of a retrieval in pages of the default size written
// to a temporary directory first.
class PageSet {
 public:
  // A non-empty SOAP_DECODE_PAGES names a directory that is used as it stands. An unset or empty
  // variable leads to a generated set instead.
  PageSet() {
    const char* given = std::getenv("SOAP_DECODE_PAGES");
    if (given != nullptr && *given != '\0') {
      dir_ = given;
    } else {
      // The process ID keeps benchmark processes that run at the same time from writing to and
      // deleting each other's pages.
      dir_ = std::filesystem::temp_directory_path() /
             ("soap-decode-pages-" + std::to_string(::getpid()));
      owned_ = WritePages(dir_, vmwp::vsphere::kDefaultRetrievePageSize);
    }
    // Listed once here, so the timed loop reads the files but does not scan the directory.
    files_ = PageFiles(dir_);
  }
  // Removes generated pages only; a directory named by the user stays. The error_code form is used
  // because an exception leaving a destructor would end the program.
  ~PageSet() {
    std::error_code ec;
    if (owned_) std::filesystem::remove_all(dir_, ec);
  }
  // A copy would delete the same directory a second time, and the first of the two to go would
  // leave the other with paths to missing files.
  PageSet(const PageSet&) = delete;
  PageSet& operator=(const PageSet&) = delete;
  // The reference is valid for as long as this PageSet lives.
  [[nodiscard]] const std::vector<std::filesystem::path>& Files() const { return files_; }

 private:
  std::filesystem::path dir_;
  // Decides whether the destructor deletes dir_. It stays false for a directory taken from the
  // environment.
  bool owned_ = false;
  // In page order: index 0 is the answer to the first request.
  std::vector<std::filesystem::path> files_;
};

// Each iteration reads the pages one at a time, as Vim::RetrieveProperties does: the page's text
// parsed in place, its objects decoded into the VM records kept for the whole retrieval, then
// the page released before the next is read.
void BM_DecodeVirtualMachinePages(benchmark::State& state) {
  // Generating and removing the pages happens outside the timed loop. The library may call this
  // function several times while it looks for a suitable iteration count, and a generated set is
  // written anew on each call.
  const PageSet pages;
  // Reached when the given directory holds no .xml file. Without this check the loop would time an
  // empty pass.
  if (pages.Files().empty()) {
    state.SkipWithError("no page files");
    return;
  }
  std::size_t decoded = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Declared outside the page loop so the records add up over all pages, while the text,
    // document and objects of a page are freed before the next one is read.
    std::vector<vmwp::model::VirtualMachine> vms;
    // Starts again for each iteration, so after the loop it holds the size of one full pass, which
    // is then multiplied by the number of iterations.
    bytes = 0;
    for (std::size_t p = 0; p < pages.Files().size(); ++p) {
      std::string text = ReadPage(pages.Files()[p]);
      // Counted before the move below, after which the size of the string can no longer be relied
      // on.
      bytes += text.size();
      // The page's text is handed over rather than copied. The expected method name follows the
      // position, since only the first page answers RetrievePropertiesEx.
      auto doc = vmwp::vsphere::Document::Parse(
          std::move(text), p == 0 ? "RetrievePropertiesEx" : "ContinueRetrievePropertiesEx", 200);
      if (!doc.ok()) {
        state.SkipWithError("page does not parse");
        return;
      }
      std::vector<vmwp::vsphere::ObjectContent> objs;
      const std::string token = vmwp::vsphere::DecodeObjects((*doc)->ReturnVal(), objs);
      // Both sides must agree: a token on every page but the last, none on the last. With 4 pages,
      // index 3 must come back empty and 0 to 2 must not. A set whose final page is missing fails
      // here, because its last file still has a token.
      if (token.empty() != (p + 1 == pages.Files().size())) {
        state.SkipWithError("a token on the last page or none on an earlier one");
        return;
      }
      for (const auto& oc : objs) {
        // These records outlive the page's document and objects, so the conversion must give them
        // their own data and no views into the page.
        vms.push_back(
            vmwp::vsphere::ConvertVirtualMachine(vmwp::vsphere::DecodeVirtualMachine(oc)));
      }
    }
    decoded = vms.size();
    benchmark::DoNotOptimize(vms.data());
  }
  // The argument is the expected total and does not limit what is read, so a directory given by
  // SOAP_DECODE_PAGES must also hold 10,000 machines.
  if (decoded != static_cast<std::size_t>(state.range(0))) {
    state.SkipWithError("wrong number of VMs");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // The peak covers the growing record list plus the page in hand. Generating pages in this
  // process counts too; reading a set dumped earlier leaves that out.
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  state.counters["pages"] = static_cast<double>(pages.Files().size());
}
BENCHMARK(BM_DecodeVirtualMachinePages)->Arg(kVmCount)->Unit(benchmark::kMillisecond);

// SOAP_DECODE_DUMP=<file> writes the exact response bytes the benchmark decodes and exits before
// any benchmark runs, so a peer decoder can be measured on the same input.
int Dump(const char* path) {
  const std::string body = Response(kVmCount);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(body.data(), static_cast<std::streamsize>(body.size()));
  // Closing before the check forces buffered data out, so a failure to write the last bytes, on a
  // full disk for example, is also seen.
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path);
    // The return value becomes the exit status of the process, so a script can tell a failed dump
    // from a finished one.
    return 1;
  }
  std::fprintf(stderr, "wrote %zu bytes (%d VMs) to %s\n", body.size(), kVmCount, path);
  return 0;
}

// SOAP_DECODE_DUMP_PAGES=<directory> writes the page files of a retrieval in pages of the
// default size there and exits, for BM_DecodeVirtualMachinePages (SOAP_DECODE_PAGES) and a peer.
int DumpPages(const char* dir) {
  if (!WritePages(dir, vmwp::vsphere::kDefaultRetrievePageSize)) {
    std::fprintf(stderr, "cannot write the pages to %s\n", dir);
    return 1;
  }
  // The number of pages is read back from the directory; the number of machines is the fixed
  // total.
  std::fprintf(stderr, "wrote %zu pages of %d VMs at most (%d VMs) to %s\n", PageFiles(dir).size(),
               vmwp::vsphere::kDefaultRetrievePageSize, kVmCount, dir);
  return 0;
}

// The lambda runs while namespace-scope variables are initialized, which is before main, so a dump
// ends the process before any benchmark starts. If the program goes on, the value is false.
const bool kDumpRequested = [] {
  const char* path = std::getenv("SOAP_DECODE_DUMP");
  // An empty variable counts as unset. When both dump variables are set, this one wins and no
  // pages are written.
  if (path != nullptr && *path != '\0') std::exit(Dump(path));
  const char* dir = std::getenv("SOAP_DECODE_DUMP_PAGES");
  if (dir != nullptr && *dir != '\0') std::exit(DumpPages(dir));
  return false;
}();

}  // namespace

BENCHMARK_MAIN();
