// Command vcsim runs the govmomi vSphere simulator as a stand-in for an ESXi host or a vCenter
// server in integration tests and demos. It fills in model data the simulator leaves empty,
// serves a stub /sdk/vimService.wsdl for health probes and offers control endpoints that make
// the health probe fail or end every login session.
package main

import (
	"bytes"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/json"
	"encoding/pem"
	"flag"
	"fmt"
	"io"
	"math/big"
	mrand "math/rand"
	"net"
	"net/http"
	"net/http/httptest"
	"net/url"
	"os"
	"os/signal"
	"regexp"
	"sort"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"syscall"
	"time"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/simulator/esx"
	"github.com/vmware/govmomi/simulator/vpx"
	"github.com/vmware/govmomi/vim25"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
)

const wsdlStub = `<?xml version="1.0" encoding="UTF-8"?>
<definitions targetNamespace="urn:vim25Service" xmlns="http://schemas.xmlsoap.org/wsdl/" xmlns:soap="http://schemas.xmlsoap.org/wsdl/soap/" xmlns:interface="urn:vim25">
  <import location="vim.wsdl" namespace="urn:vim25"/>
  <service name="VimService">
    <port binding="interface:VimBinding" name="VimPort">
      <soap:address location="https://localhost/sdk/vimService"/>
    </port>
  </service>
</definitions>
`

// control holds the switches that tests flip through the /control endpoints.
type control struct {
	healthFail atomic.Bool
	mu         sync.Mutex
	known      map[string]bool // session cookies handed out by Login
	revoked    map[string]bool // session cookies ended by /control/end-sessions
	loggedOut  map[string]bool // session cookies ended by a Logout call
	eventOrder sync.RWMutex    // see wrapSDK
	calls      callCounter
	faults     *faults // latency and hung addresses (nil: none)
}

// callCounter counts the SOAP requests served, by method, for benchmarks (/control/calls).
type callCounter struct {
	mu          sync.Mutex
	total       int
	methods     map[string]int
	inFlight    map[string]int // per listening address (server): SOAP requests received and not yet answered (latency and hangs included)
	maxInFlight int            // the most at once at one server since the start or the last reset
	maxServer   string         // where maxInFlight was reached
}

// track counts a SOAP request in flight at its listening address while next serves it.
func (cc *callCounter) track(next http.Handler) http.Handler {
	return http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		if r.Method != http.MethodPost || !strings.HasPrefix(r.URL.Path, "/sdk") {
			next.ServeHTTP(w, r)
			return
		}
		server := ""
		if a, ok := r.Context().Value(http.LocalAddrContextKey).(net.Addr); ok {
			server = a.String()
		}
		cc.mu.Lock()
		if cc.inFlight == nil {
			cc.inFlight = map[string]int{}
		}
		cc.inFlight[server]++
		if n := cc.inFlight[server]; n > cc.maxInFlight {
			cc.maxInFlight, cc.maxServer = n, server
		}
		cc.mu.Unlock()
		defer func() {
			cc.mu.Lock()
			if cc.inFlight[server]--; cc.inFlight[server] == 0 {
				delete(cc.inFlight, server)
			}
			cc.mu.Unlock()
		}()
		next.ServeHTTP(w, r)
	})
}

// inFlightNow is the number of SOAP requests in flight at all servers; cc.mu held.
func (cc *callCounter) inFlightNow() (total, most int, at string) {
	for server, n := range cc.inFlight {
		total += n
		if n > most {
			most, at = n, server
		}
	}
	return total, most, at
}

// soapMethod matches the first element inside the SOAP Body: the method called.
var soapMethod = regexp.MustCompile(`<(?:[A-Za-z_][\w.-]*:)?Body[^>]*>\s*<(?:[A-Za-z_][\w.-]*:)?([A-Za-z_][\w.-]*)`)

func (cc *callCounter) count(body []byte) {
	name := "unknown"
	if m := soapMethod.FindSubmatch(body); m != nil {
		name = string(m[1])
	}
	cc.mu.Lock()
	defer cc.mu.Unlock()
	if cc.methods == nil {
		cc.methods = map[string]int{}
	}
	cc.total++
	cc.methods[name]++
}

func (cc *callCounter) reset() {
	cc.mu.Lock()
	defer cc.mu.Unlock()
	cc.total = 0
	cc.methods = map[string]int{}
	_, cc.maxInFlight, cc.maxServer = cc.inFlightNow()
}

// json answers {"total": N, "methods": {"Name": n, ...}, "inFlight": N, "maxInFlight": N,
// "maxInFlightServer": "ip:port"} with the methods in name order.
func (cc *callCounter) json() []byte {
	cc.mu.Lock()
	defer cc.mu.Unlock()
	methods := cc.methods
	if methods == nil {
		methods = map[string]int{} // {} rather than null before the first call
	}
	inFlight, _, _ := cc.inFlightNow()
	out, _ := json.Marshal(struct {
		Total       int            `json:"total"`
		Methods     map[string]int `json:"methods"`
		InFlight    int            `json:"inFlight"`
		MaxInFlight int            `json:"maxInFlight"`
		MaxServer   string         `json:"maxInFlightServer"`
	}{cc.total, methods, inFlight, cc.maxInFlight, cc.maxServer})
	return out
}

// sessionCookie is the request's session cookie as "name=value", or "".
func sessionCookie(r *http.Request) string {
	for _, ck := range r.Cookies() {
		return ck.Name + "=" + ck.Value
	}
	return ""
}

// openSessions counts the sessions handed out and not yet ended.
func (c *control) openSessions() int {
	c.mu.Lock()
	defer c.mu.Unlock()
	n := 0
	for k := range c.known {
		if !c.revoked[k] && !c.loggedOut[k] {
			n++
		}
	}
	return n
}

func (c *control) rememberCookies(h http.Header) {
	for _, sc := range h.Values("Set-Cookie") {
		v, _, _ := strings.Cut(sc, ";")
		if v = strings.TrimSpace(v); v != "" {
			c.mu.Lock()
			c.known[v] = true
			c.mu.Unlock()
		}
	}
}

func (c *control) endSessions() int {
	c.mu.Lock()
	defer c.mu.Unlock()
	n := 0
	for k := range c.known {
		if !c.revoked[k] {
			c.revoked[k] = true
			n++
		}
	}
	return n
}

func (c *control) isRevoked(r *http.Request) bool {
	c.mu.Lock()
	defer c.mu.Unlock()
	for _, ck := range r.Cookies() {
		if c.revoked[ck.Name+"="+ck.Value] {
			return true
		}
	}
	return false
}

// wrapSDK puts the session switch in front of the simulator's /sdk handler: requests with an
// ended session go in without their cookie, so the simulator answers NotAuthenticated, and the
// empty NotAuthenticated faultstring gets the sentence real servers send.
func wrapSDK(c *control, next http.Handler) http.Handler {
	return http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		if c.isRevoked(r) {
			r.Header.Del("Cookie")
		}
		reqBody, _ := io.ReadAll(r.Body)
		r.Body = io.NopCloser(bytes.NewReader(reqBody))
		if r.Method == http.MethodPost {
			c.calls.count(reqBody)
		}
		rec := httptest.NewRecorder()
		switch eventLocking(reqBody) {
		case collectorFirst:
			// The simulator locks an event collector, then the event manager, to destroy a
			// collector or change its page size, but the event manager, then each collector, to
			// post an event (login, logout, power operations and other tasks): a call of the
			// first kind runs alone, so the two orders never meet.
			c.eventOrder.Lock()
			next.ServeHTTP(rec, r)
			c.eventOrder.Unlock()
		case managerFirst:
			c.eventOrder.RLock()
			next.ServeHTTP(rec, r)
			c.eventOrder.RUnlock()
		default:
			next.ServeHTTP(rec, r)
		}
		c.rememberCookies(rec.Header())
		if rec.Code == http.StatusOK && bytes.Contains(reqBody, []byte("Logout")) {
			if ck := sessionCookie(r); ck != "" {
				c.mu.Lock()
				c.loggedOut[ck] = true
				c.mu.Unlock()
			}
		}
		body := rec.Body.Bytes()
		if bytes.Contains(body, []byte("NotAuthenticated")) {
			body = bytes.Replace(body, []byte("<faultstring></faultstring>"),
				[]byte("<faultstring>The session is not authenticated.</faultstring>"), 1)
		}
		for k, v := range rec.Header() {
			w.Header()[k] = v
		}
		w.Header().Del("Content-Length")
		w.WriteHeader(rec.Code)
		_, _ = w.Write(body)
	})
}

// Lock orders of the simulator's calls that touch the event manager and event collectors.
const (
	noEventLocks   = iota
	managerFirst   // posts events: the event manager, then each collector
	collectorFirst // an event collector, then the event manager
)

// eventLocking tells the lock order of the call in a SOAP request body.
func eventLocking(body []byte) int {
	name := ""
	if m := soapMethod.FindSubmatch(body); m != nil {
		name = string(m[1])
	}
	switch {
	case name == "DestroyCollector" || name == "SetCollectorPageSize":
		return collectorFirst
	case name == "Login" || name == "Logout" || name == "TerminateSession" || name == "RebootGuest" ||
		name == "ShutdownGuest" || strings.HasSuffix(name, "_Task"):
		return managerFirst
	}
	return noEventLocks
}

func controlHandler(c *control) http.HandlerFunc {
	return func(w http.ResponseWriter, r *http.Request) {
		if r.URL.Path == "/control/calls" && r.Method == http.MethodGet {
			w.Header().Set("Content-Type", "application/json")
			_, _ = w.Write(append(c.calls.json(), '\n'))
			return
		}
		if r.URL.Path == "/control/faults" && r.Method == http.MethodGet && c.faults != nil {
			_, _ = io.WriteString(w, c.faults.state())
			return
		}
		if r.Method != http.MethodPost {
			w.WriteHeader(http.StatusMethodNotAllowed)
			return
		}
		switch r.URL.Path {
		case "/control/calls/reset":
			c.calls.reset()
			fmt.Fprintln(w, "calls reset")
		case "/control/health":
			c.healthFail.Store(r.URL.Query().Get("fail") == "1")
			fmt.Fprintf(w, "health fail=%v\n", c.healthFail.Load())
		case "/control/end-sessions":
			fmt.Fprintf(w, "ended %d sessions\n", c.endSessions())
		case "/control/sessions":
			fmt.Fprintf(w, "%d\n", c.openSessions())
		default:
			if c.faults == nil || !c.faults.control(w, r) {
				http.NotFound(w, r)
			}
		}
	}
}

func wsdlHandler(c *control) http.HandlerFunc {
	return func(w http.ResponseWriter, r *http.Request) {
		if c.healthFail.Load() {
			http.Error(w, "service unavailable", http.StatusServiceUnavailable)
			return
		}
		w.Header().Set("Content-Type", "text/xml; charset=utf-8")
		_, _ = io.WriteString(w, wsdlStub)
	}
}

func green() *types.ElementDescription {
	return &types.ElementDescription{Description: types.Description{Label: "Green", Summary: "Sensor is operating under normal conditions"}, Key: "green"}
}

// sortedEntities lists the simulator's objects of one kind by name, so that numbering them gives
// the same result in every run (the registry is a map).
func sortedEntities(kind string) []mo.Entity {
	all := simulator.Map.All(kind)
	sort.Slice(all, func(i, j int) bool { return all[i].Entity().Name < all[j].Entity().Name })
	return all
}

// Inventory values every host carries; n is the host's number (11, 12, ... like its address).
const (
	serverVendor  = "Example Server Co."
	serverModel   = "ES-2400"
	biosVendor    = "Example Firmware Inc."
	biosVersion   = "2.14.1"
	timeZoneName  = "Asia/Kolkata"
	timeZoneShift = 19800 // seconds east of UTC
	hostLicName   = "Hypervisor Enterprise Plus"
)

func serviceTag(n int) string { return fmt.Sprintf("SVCTAG-%d", n) }

func hostLicenseKey(n int) string { return fmt.Sprintf("10000-20000-30000-40000-500%02d", n) }

func identification(key, label, value string) types.HostSystemIdentificationInfo {
	return types.HostSystemIdentificationInfo{IdentifierValue: value, IdentifierType: &types.ElementDescription{
		Description: types.Description{Label: label, Summary: label + " of the system"}, Key: key}}
}

// enrichAsset fills the inventory data of host number n: system identity (no serial number,
// a placeholder service tag before the real one), BIOS, PCI devices, processor package summary
// and the vmk0 netmask, IPv6 address and default gateway.
func enrichAsset(h *simulator.HostSystem, n int, hostIPPrefix string) {
	if h.Summary.Hardware != nil {
		sh := *h.Summary.Hardware
		sh.Vendor = serverVendor
		sh.Model = serverModel
		sh.NumCpuPkgs = 1
		sh.NumCpuThreads = 2 * sh.NumCpuCores
		h.Summary.Hardware = &sh
	}
	if h.Hardware != nil {
		hw := *h.Hardware // slices and pointers inside are shared by all hosts: replace, never edit
		hw.SystemInfo.Vendor = serverVendor
		hw.SystemInfo.Model = serverModel
		hw.SystemInfo.SerialNumber = ""
		hw.SystemInfo.OtherIdentifyingInfo = []types.HostSystemIdentificationInfo{
			identification("AssetTag", "Asset tag", " No Asset Tag"),
			identification("ServiceTag", "Service tag", "To be filled by O.E.M."),
			identification("ServiceTag", "Service tag", serviceTag(n)),
		}
		bios := types.HostBIOSInfo{Vendor: biosVendor, BiosVersion: biosVersion}
		if hw.BiosInfo != nil {
			bios.ReleaseDate = hw.BiosInfo.ReleaseDate
		}
		hw.BiosInfo = &bios
		hw.PciDevice = []types.HostPciDevice{
			{Id: "0000:00:00.0", ClassId: 1536, VendorId: -32634, VendorName: "Example Chipset Co.",
				DeviceId: 3072, DeviceName: "Host Bridge"},
			{Id: "0000:00:1f.2", ClassId: 262, VendorId: -32634, VendorName: "Example Chipset Co.",
				DeviceId: 10530, DeviceName: "SATA AHCI Controller"},
			{Id: "0000:03:00.0", ClassId: 512, Bus: 3, VendorId: 5348, VendorName: "Example Networks Inc.",
				DeviceId: -24333, DeviceName: "Ethernet Controller 10G"}, // device 0xA0F3
			{Id: "0000:0b:00.0", ClassId: 263, Bus: 11, VendorId: 4096, VendorName: "Example Storage Ltd.",
				DeviceId: 32767, DeviceName: "SAS Controller"},
		}
		h.Hardware = &hw
	}
	if h.Config != nil && h.Config.Network != nil && len(h.Config.Network.Vnic) > 0 {
		vmk0 := &h.Config.Network.Vnic[0]
		if vmk0.Spec.Ip != nil {
			vmk0.Spec.Ip.SubnetMask = "255.255.255.0"
			vmk0.Spec.Ip.IpV6Config = &types.HostIpConfigIpV6AddressConfiguration{
				IpV6Address: []types.HostIpConfigIpV6Address{{IpAddress: fmt.Sprintf("fd00::20:%d", n),
					PrefixLength: 64, Origin: "manual", DadState: "preferred"}},
				AutoConfigurationEnabled: types.NewBool(false), DhcpV6Enabled: types.NewBool(false)}
		}
		vmk0.Spec.IpRouteSpec = &types.HostVirtualNicIpRouteSpec{
			IpRouteConfig: &types.HostIpRouteConfig{DefaultGateway: hostIPPrefix + "1", GatewayDevice: vmk0.Device}}
	}
}

// assignedLicenses answers QueryAssignedLicenses as a vCenter does: one assignment per entity,
// each with its display name (the simulator's own answer has a single unnamed evaluation entry).
type assignedLicenses struct {
	simulator.LicenseAssignmentManager
	all []types.LicenseAssignmentManagerLicenseAssignment
}

func (m *assignedLicenses) QueryAssignedLicenses(req *types.QueryAssignedLicenses) soap.HasFault {
	res := &types.QueryAssignedLicensesResponse{}
	for _, a := range m.all {
		if req.EntityId == "" || req.EntityId == a.EntityId {
			res.Returnval = append(res.Returnval, a)
		}
	}
	return &methods.QueryAssignedLicensesBody{Res: res}
}

// enrichLicenses adds one licence per host to the license manager and, on a vCenter, assigns
// it to the host under the host's management address (the vCenter itself keeps the evaluation
// licence). hosts and addresses are in the same order.
func enrichLicenses(hosts []mo.Entity, addresses []string) {
	content := simulator.Map.Get(vim25.ServiceInstance).(*simulator.ServiceInstance).Content
	lm, ok := simulator.Map.Get(*content.LicenseManager).(*simulator.LicenseManager)
	if !ok {
		return
	}
	licenses := append([]types.LicenseManagerLicenseInfo(nil), lm.Licenses...)
	assigned := []types.LicenseAssignmentManagerLicenseAssignment{{EntityId: content.About.InstanceUuid,
		Scope: content.About.InstanceUuid, EntityDisplayName: "vcsim.example.test", AssignedLicense: simulator.EvalLicense}}
	for i, e := range hosts {
		lic := types.LicenseManagerLicenseInfo{LicenseKey: hostLicenseKey(11 + i), EditionKey: "hypervisor.enterprisePlus",
			Name: hostLicName, Total: 2, CostUnit: "cpuPackage"}
		licenses = append(licenses, lic)
		if i < len(addresses) {
			assigned = append(assigned, types.LicenseAssignmentManagerLicenseAssignment{
				EntityId: e.Reference().Value, Scope: content.About.InstanceUuid,
				EntityDisplayName: addresses[i], AssignedLicense: lic})
		}
	}
	lm.Licenses = licenses
	if lm.LicenseAssignmentManager != nil {
		lam, ok := simulator.Map.Get(*lm.LicenseAssignmentManager).(*simulator.LicenseAssignmentManager)
		if ok {
			simulator.Map.Put(&assignedLicenses{LicenseAssignmentManager: *lam, all: assigned})
		}
	}
}

// Values the simulator serves for a host's counters that have no sample data of their own.
const (
	fixedAggregate     = 2575 // the instance "" of every such counter
	fixedProcessor     = 1000 // logical processor N: fixedProcessor + fixedProcessorStep*N
	fixedProcessorStep = 100
)

// deterministicPerf answers QueryPerf as the simulator does, except for a host's counters for
// which the simulator has no sample data (cpu.usage.none, for one): those get fixed values so that
// tests can check numbers. With instance "*" a processor counter ("cpu" group) gets the aggregate
// (instance "") followed by one series per logical processor (instance "0", "1", ...); any other
// such series gets the aggregate value under the instance asked for ("" for "*").
type deterministicPerf struct {
	simulator.PerformanceManager
	hostData map[int32][]int64
}

func fixedSeries(counter int32, instance string, value int64, n int) types.BasePerfMetricSeries {
	values := make([]int64, n)
	for i := range values {
		values[i] = value
	}
	return &types.PerfMetricIntSeries{
		PerfMetricSeries: types.PerfMetricSeries{Id: types.PerfMetricId{CounterId: counter, Instance: instance}},
		Value:            values,
	}
}

func (p *deterministicPerf) QueryPerf(ctx *simulator.Context, req *types.QueryPerf) soap.HasFault {
	res := p.PerformanceManager.QueryPerf(ctx, req)
	body, ok := res.(*methods.QueryPerfBody)
	if !ok || body.Fault_ != nil || body.Res == nil {
		return res
	}
	groups := map[int32]string{}
	for _, c := range p.PerfCounter {
		if c.GroupInfo != nil {
			groups[c.Key] = c.GroupInfo.GetElementDescription().Key
		}
	}
	for i, qs := range req.QuerySpec {
		if qs.Entity.Type != "HostSystem" || i >= len(body.Res.Returnval) {
			continue
		}
		em, ok := body.Res.Returnval[i].(*types.PerfEntityMetric)
		if !ok {
			continue
		}
		threads := 0
		// The simulator's hardware.cpuInfo and summary disagree; the summary is what clients read.
		if h, ok := simulator.Map.Get(qs.Entity).(*simulator.HostSystem); ok && h.Summary.Hardware != nil {
			threads = int(h.Summary.Hardware.NumCpuThreads)
		}
		n := len(em.SampleInfo)
		var out []types.BasePerfMetricSeries
		for _, s := range em.Value {
			id := s.GetPerfMetricSeries().Id
			if len(p.hostData[id.CounterId]) > 0 {
				out = append(out, s)
				continue
			}
			if id.Instance != "*" {
				out = append(out, fixedSeries(id.CounterId, id.Instance, fixedAggregate, n))
				continue
			}
			out = append(out, fixedSeries(id.CounterId, "", fixedAggregate, n))
			if groups[id.CounterId] == "cpu" {
				for t := 0; t < threads; t++ {
					out = append(out, fixedSeries(id.CounterId, strconv.Itoa(t),
						int64(fixedProcessor+fixedProcessorStep*t), n))
				}
			}
		}
		em.Value = out
	}
	return body
}

// enrichPerformance puts deterministicPerf in place of the simulator's performance manager.
func enrichPerformance(esxModel bool) {
	content := simulator.Map.Get(vim25.ServiceInstance).(*simulator.ServiceInstance).Content
	pm, ok := simulator.Map.Get(*content.PerfManager).(*simulator.PerformanceManager)
	if !ok {
		return
	}
	data := vpx.MetricData["HostSystem"]
	if esxModel {
		data = esx.MetricData["HostSystem"]
	}
	simulator.Map.Put(&deterministicPerf{PerformanceManager: *pm, hostData: data})
}

// enrich fills host and VM data that the plain simulator leaves empty.
func enrich(hostIPPrefix string) []string {
	var hostIPs []string
	hosts := sortedEntities("HostSystem")
	for i, e := range hosts {
		h := e.(*simulator.HostSystem)
		if h.Config != nil {
			cfg := *h.Config
			cfg.Service = &types.HostServiceInfo{Service: []types.HostService{
				{Key: "TSM-SSH", Label: "SSH", Running: true, Policy: "on", Required: false},
				{Key: "ntpd", Label: "NTP Daemon", Running: false, Policy: "off"},
				{Key: "vpxa", Label: "VMware vCenter Agent", Running: true, Policy: "on", Required: true},
			}}
			cfg.DateTimeInfo = &types.HostDateTimeInfo{TimeZone: types.HostDateTimeSystemTimeZone{
				Key: timeZoneName, Name: timeZoneName, Description: timeZoneName, GmtOffset: timeZoneShift}}
			if cfg.Network != nil {
				n := *cfg.Network
				vnics := append([]types.HostVirtualNic(nil), n.Vnic...)
				for j := range vnics {
					if vnics[j].Spec.Ip != nil {
						ip := *vnics[j].Spec.Ip
						ip.IpAddress = fmt.Sprintf("%s%d", hostIPPrefix, 11+i)
						if j == 0 {
							hostIPs = append(hostIPs, ip.IpAddress)
						}
						vnics[j].Spec.Ip = &ip
					}
				}
				n.Vnic = vnics
				cfg.Network = &n
			}
			h.Config = &cfg
		}
		enrichAsset(h, 11+i, hostIPPrefix)
		if h.Runtime.HealthSystemRuntime != nil {
			hs := *h.Runtime.HealthSystemRuntime
			if hs.SystemHealthInfo != nil {
				si := *hs.SystemHealthInfo
				si.NumericSensorInfo = append(append([]types.HostNumericSensorInfo(nil), si.NumericSensorInfo...),
					types.HostNumericSensorInfo{Name: "System Board 1 Ambient Temp", HealthState: green(),
						CurrentReading: 2500, UnitModifier: -2, BaseUnits: "Degrees C", SensorType: "temperature", Id: "0.32.1"},
					types.HostNumericSensorInfo{Name: "Fan Block 1 FAN1", HealthState: green(),
						CurrentReading: 540000, UnitModifier: -2, BaseUnits: "RPM", SensorType: "fan", Id: "0.29.1"})
				hs.SystemHealthInfo = &si
			}
			h.Runtime.HealthSystemRuntime = &hs
		}
	}
	enrichLicenses(hosts, hostIPs)
	for i, e := range sortedEntities("VirtualMachine") {
		vm := e.(*simulator.VirtualMachine)
		// 127.0.30.10 to .249, then 127.0.31.10 and on; MAC 00:50:56:00:HI:LO of the VM number.
		ip := fmt.Sprintf("127.0.%d.%d", 30+i/240, 10+i%240)
		g := types.GuestInfo{}
		if vm.Guest != nil {
			g = *vm.Guest
		}
		g.ToolsRunningStatus = string(types.VirtualMachineToolsRunningStatusGuestToolsRunning)
		g.ToolsStatus = types.VirtualMachineToolsStatusToolsOk
		g.GuestState = "running"
		g.GuestFullName = "Other Linux (64-bit)"
		g.HostName = fmt.Sprintf("guest-%d.example.test", i)
		g.IpAddress = ip
		g.Net = []types.GuestNicInfo{guestNic("VM Network", fmt.Sprintf("00:50:56:00:%02x:%02x", i>>8, i&0xff), ip,
			fmt.Sprintf("fe80::250:56ff:fe00:%x", i), 4000)}
		g.Disk = []types.GuestDiskInfo{{DiskPath: "/", Capacity: 10737418240, FreeSpace: 5368709120, FilesystemType: "ext4"}}
		vm.Guest = &g
		if vm.Config != nil {
			cfg := *vm.Config
			cfg.LocationId = fmt.Sprintf("564d0000-0000-0000-0000-%012d", i)
			cfg.ExtraConfig = append(append([]types.BaseOptionValue(nil), cfg.ExtraConfig...),
				&types.OptionValue{Key: "guestinfo.QuennelgridID", Value: fmt.Sprintf("agent-%d", i)})
			vm.Config = &cfg
		}
	}
	enrichInventory(hosts)
	return hostIPs
}

// createModel creates the model's inventory. The simulator places a cluster's VMs on hosts at
// random: a fixed seed keeps the placement, and so which VM is a host's showcase VM, the same in
// every run.
func createModel(m *simulator.Model) error {
	mrand.Seed(1)
	return m.Create()
}

// selfSigned makes a P-256 certificate for 127.0.0.1, localhost and the extra addresses (the
// simulator's built-in test certificate has a 1024-bit key that current TLS libraries reject).
func selfSigned(extra []net.IP) (tls.Certificate, []byte, error) {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return tls.Certificate{}, nil, err
	}
	tmpl := &x509.Certificate{
		SerialNumber:          big.NewInt(time.Now().UnixNano()),
		Subject:               pkix.Name{CommonName: "127.0.0.1", Organization: []string{"vcsim stand-in"}},
		NotBefore:             time.Now().Add(-time.Hour),
		NotAfter:              time.Now().Add(24 * 365 * time.Hour),
		KeyUsage:              x509.KeyUsageDigitalSignature | x509.KeyUsageCertSign,
		ExtKeyUsage:           []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
		BasicConstraintsValid: true,
		IsCA:                  true,
		IPAddresses:           append([]net.IP{net.ParseIP("127.0.0.1"), net.ParseIP("::1")}, extra...),
		DNSNames:              []string{"localhost"},
	}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, tmpl, &key.PublicKey, key)
	if err != nil {
		return tls.Certificate{}, nil, err
	}
	certPEM := pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: der})
	keyDER, err := x509.MarshalECPrivateKey(key)
	if err != nil {
		return tls.Certificate{}, nil, err
	}
	cert, err := tls.X509KeyPair(certPEM, pem.EncodeToMemory(&pem.Block{Type: "EC PRIVATE KEY", Bytes: keyDER}))
	return cert, certPEM, err
}

// serverCert is the certificate kept in file (certificate then key, PEM) when it exists, else a
// fresh one, written to file when one is named; a restarted simulator so presents the same
// certificate to clients that trust it, as a restarted server does.
func serverCert(file string, extra []net.IP) (tls.Certificate, []byte, error) {
	if file != "" {
		if data, err := os.ReadFile(file); err == nil {
			block, rest := pem.Decode(data)
			if block == nil || block.Type != "CERTIFICATE" {
				return tls.Certificate{}, nil, fmt.Errorf("%s: no certificate", file)
			}
			certPEM := pem.EncodeToMemory(block)
			cert, err := tls.X509KeyPair(certPEM, rest)
			return cert, certPEM, err
		}
	}
	cert, certPEM, err := selfSigned(extra)
	if err != nil || file == "" {
		return cert, certPEM, err
	}
	keyDER, err := x509.MarshalECPrivateKey(cert.PrivateKey.(*ecdsa.PrivateKey))
	if err != nil {
		return tls.Certificate{}, nil, err
	}
	keyPEM := pem.EncodeToMemory(&pem.Block{Type: "EC PRIVATE KEY", Bytes: keyDER})
	if err := os.WriteFile(file, append(append([]byte(nil), certPEM...), keyPEM...), 0o600); err != nil {
		return tls.Certificate{}, nil, err
	}
	return cert, certPEM, nil
}

func main() {
	esx := flag.Bool("esx", false, "stand-alone ESXi host instead of a vCenter")
	dc := flag.Int("dc", 1, "datacenters (vCenter)")
	cluster := flag.Int("cluster", 1, "clusters per datacenter (vCenter)")
	clusterHost := flag.Int("cluster-host", 2, "hosts per cluster (vCenter)")
	standalone := flag.Int("standalone-host", 1, "stand-alone hosts per datacenter (vCenter)")
	vms := flag.Int("vm", 2, "virtual machines per resource pool or host")
	user := flag.String("user", "user", "login user name")
	pass := flag.String("pass", "pass", "login password")
	listen := flag.String("listen", "127.0.0.1:0", "listen address (port 0 picks a free port)")
	caFile := flag.String("ca-file", "", "write the server certificate (PEM) to this file")
	keepCert := flag.String("keep-cert", "", "certificate and key (PEM) kept across runs: read when the file exists, else made and written")
	plain := flag.Bool("plain", false, "do not enrich the model")
	hostIP := flag.String("host-ip", "127.0.20.", "prefix of the hosts' management addresses (11, 12, ... follow)")
	serveHosts := flag.Bool("serve-hosts", false, "also serve on every host's management address at the listen port")
	latency := flag.Duration("latency", 0, "delay before every answer (control routes excepted)")
	hang := flag.String("hang", "", "addresses (IP or IP:port, comma-separated) whose requests are read and never answered")
	flag.Parse()
	f := newFaults()
	f.setLatency(*latency)
	if err := f.setHang(*hang, true); err != nil {
		fmt.Fprintln(os.Stderr, "vcsim: -hang:", err)
		os.Exit(2)
	}

	var model *simulator.Model
	if *esx {
		model = simulator.ESX()
	} else {
		model = simulator.VPX()
		model.Datacenter = *dc
		model.Cluster = *cluster
		model.ClusterHost = *clusterHost
		model.Host = *standalone
	}
	model.Machine = *vms
	if err := createModel(model); err != nil {
		fmt.Fprintln(os.Stderr, "vcsim: create model:", err)
		os.Exit(1)
	}
	defer model.Remove()
	var hostIPs []string
	if !*plain {
		hostIPs = enrich(*hostIP)
		enrichPerformance(*esx)
	}
	var extra []net.IP
	if h, _, err := net.SplitHostPort(*listen); err == nil && net.ParseIP(h) != nil {
		extra = append(extra, net.ParseIP(h))
	}
	for _, ip := range hostIPs {
		extra = append(extra, net.ParseIP(ip))
	}

	c := &control{known: map[string]bool{}, revoked: map[string]bool{}, loggedOut: map[string]bool{}, faults: f}
	cert, certPEM, err := serverCert(*keepCert, extra)
	if err != nil {
		fmt.Fprintln(os.Stderr, "vcsim: certificate:", err)
		os.Exit(1)
	}
	model.Service.TLS = &tls.Config{Certificates: []tls.Certificate{cert}}
	model.Service.Listen = &url.URL{Scheme: "https", Host: *listen, User: url.UserPassword(*user, *pass)}
	model.Service.ServeMux = http.NewServeMux()
	model.Service.HandleFunc("/sdk/vimService.wsdl", wsdlHandler(c))
	model.Service.HandleFunc("/control/", controlHandler(c))
	server := model.Service.NewServer()
	defer server.Close()
	// Route /sdk through the session switch; the mux already holds the simulator's handler.
	inner := server.Server.Config.Handler
	sdk := wrapSDK(c, inner)
	server.Server.Config.Handler = c.calls.track(f.wrap(http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		if r.URL.Path == "/sdk" || r.URL.Path == "/sdk/vimService" {
			sdk.ServeHTTP(w, r)
			return
		}
		inner.ServeHTTP(w, r)
	})))

	if *caFile != "" {
		if err := os.WriteFile(*caFile, certPEM, 0o600); err != nil {
			fmt.Fprintln(os.Stderr, "vcsim: write CA file:", err)
			os.Exit(1)
		}
	}

	if *serveHosts {
		// Each host answers at its own management address too (health probes go there).
		_, port, _ := net.SplitHostPort(server.Listener.Addr().String())
		for _, ip := range hostIPs {
			ln, err := tls.Listen("tcp", net.JoinHostPort(ip, port), server.TLS)
			if err != nil {
				fmt.Fprintln(os.Stderr, "vcsim: listen on host address:", err)
				os.Exit(1)
			}
			hs := &http.Server{Handler: server.Server.Config.Handler}
			go func() { _ = hs.Serve(ln) }()
			defer hs.Close()
		}
	}

	for _, e := range sortedEntities("HostSystem") {
		h := e.(*simulator.HostSystem)
		addr := ""
		if h.Config != nil && h.Config.Network != nil && len(h.Config.Network.Vnic) > 0 &&
			h.Config.Network.Vnic[0].Spec.Ip != nil {
			addr = h.Config.Network.Vnic[0].Spec.Ip.IpAddress
		}
		uuid := ""
		if h.Hardware != nil {
			uuid = h.Hardware.SystemInfo.Uuid
		}
		fmt.Printf("VCSIM_HOST=%s %s %s\n", addr, uuid, h.Name)
	}
	fmt.Printf("VCSIM_URL=%s\n", server.URL.String())
	_ = os.Stdout.Sync()

	sig := make(chan os.Signal, 1)
	signal.Notify(sig, syscall.SIGINT, syscall.SIGTERM)
	<-sig
}
