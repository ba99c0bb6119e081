package main

import (
	"context"
	"encoding/json"
	"fmt"
	"net"
	"net/http"
	"net/http/httptest"
	"strings"
	"testing"
	"time"

	"github.com/vmware/govmomi"
	"github.com/vmware/govmomi/property"
	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/types"
)

// served builds and enriches a model as main does and serves it; the client reads it over SOAP.
func served(t *testing.T, m *simulator.Model) (*govmomi.Client, func()) {
	t.Helper()
	if err := createModel(m); err != nil {
		t.Fatal(err)
	}
	enrich("127.0.20.")
	s := m.Service.NewServer()
	c, err := govmomi.NewClient(context.Background(), s.URL, true)
	if err != nil {
		t.Fatal(err)
	}
	return c, func() { s.Close(); m.Remove() }
}

func retrieve(t *testing.T, c *govmomi.Client, refs []types.ManagedObjectReference, props []string, dst interface{}) {
	t.Helper()
	if err := property.DefaultCollector(c.Client).Retrieve(context.Background(), refs, props, dst); err != nil {
		t.Fatalf("retrieve %v: %v", props, err)
	}
}

func hostsOf(t *testing.T, c *govmomi.Client) []mo.HostSystem {
	t.Helper()
	var refs []types.ManagedObjectReference
	for _, e := range sortedEntities("HostSystem") {
		refs = append(refs, e.Reference())
	}
	var hosts []mo.HostSystem
	retrieve(t, c, refs, []string{"name", "config", "network", "datastore", "vm", "parent", "runtime", "summary"}, &hosts)
	return hosts
}

// snapshotSizes sums, per snapshot, the unique sizes of its data file and of the files of the last
// unit of its last disk chain, as the inventory reader does.
func snapshotSizes(l *types.VirtualMachineFileLayoutEx) map[string]int64 {
	files := map[int32]int64{}
	for _, f := range l.File {
		files[f.Key] = f.UniqueSize
	}
	out := map[string]int64{}
	for _, s := range l.Snapshot {
		if len(s.Disk) == 0 || len(s.Disk[len(s.Disk)-1].Chain) == 0 {
			continue
		}
		chain := s.Disk[len(s.Disk)-1].Chain
		size := files[s.DataKey]
		for _, k := range chain[len(chain)-1].FileKey {
			size += files[k]
		}
		out[s.Key.Value] = size
	}
	return out
}

type flatSnapshot struct {
	name   string
	id     int32
	parent int32
}

func flatten(list []types.VirtualMachineSnapshotTree, parent int32, out *[]flatSnapshot) {
	for _, s := range list {
		*out = append(*out, flatSnapshot{s.Name, s.Id, parent})
		flatten(s.ChildSnapshotList, s.Id, out)
	}
}

// checkShowcase checks the first VM of the host: snapshot tree and sizes, disks, adapters.
func checkShowcase(t *testing.T, c *govmomi.Client, h mo.HostSystem, dvpg string) mo.VirtualMachine {
	t.Helper()
	var vms []mo.VirtualMachine
	retrieve(t, c, h.Vm, []string{"name", "summary", "config", "guest", "datastore", "snapshot", "layoutEx"}, &vms)
	if len(vms) == 0 {
		t.Fatalf("%s: no VMs", h.Name)
	}
	first := vms[0]
	for _, vm := range vms[1:] {
		if vm.Name < first.Name {
			first = vm
		}
		if vm.Snapshot != nil {
			t.Errorf("%s: %s is not the showcase VM but has snapshots", h.Name, vm.Name)
		}
	}
	vm := first
	if vm.Snapshot == nil || vm.LayoutEx == nil {
		t.Fatalf("%s: showcase VM %s has no snapshot or layout", h.Name, vm.Name)
	}
	var flat []flatSnapshot
	flatten(vm.Snapshot.RootSnapshotList, 0, &flat)
	want := []flatSnapshot{{"Base install", 1, 0}, {"Before upgrade", 2, 1}, {"After upgrade", 3, 2}, {"Test run", 4, 1}}
	if fmt.Sprint(flat) != fmt.Sprint(want) {
		t.Errorf("%s: snapshot tree %v, want %v", vm.Name, flat, want)
	}
	root := vm.Snapshot.RootSnapshotList[0]
	if root.Description == "" || root.CreateTime.IsZero() || root.State != types.VirtualMachinePowerStatePoweredOff ||
		root.ReplaySupported == nil {
		t.Errorf("%s: root snapshot fields missing: %+v", vm.Name, root)
	}
	sizes := snapshotSizes(vm.LayoutEx)
	var walk func(list []types.VirtualMachineSnapshotTree)
	walk = func(list []types.VirtualMachineSnapshotTree) {
		for _, s := range list {
			k := int(s.Id)
			if got, want := sizes[s.Snapshot.Value], vmsnSize(k)+deltaDescriptorSize+deltaExtentSize(k); got != want {
				t.Errorf("%s: snapshot %d size %d, want %d", vm.Name, k, got, want)
			}
			walk(s.ChildSnapshotList)
		}
	}
	walk(vm.Snapshot.RootSnapshotList)

	var used, capacity, devices int64
	for _, d := range vm.Guest.Disk {
		used += d.Capacity - d.FreeSpace
	}
	for _, d := range vm.Config.Hardware.Device {
		if disk, ok := d.(*types.VirtualDisk); ok {
			capacity += disk.CapacityInBytes
			devices++
		}
	}
	if used != 60*gib || capacity != 140*gib || devices != 2 {
		t.Errorf("%s: guest disks use %d, virtual disks %d of %d bytes", vm.Name, used, devices, capacity)
	}
	if len(vm.Datastore) != 2 {
		t.Errorf("%s: datastores %v, want the VMFS and the NFS one", vm.Name, vm.Datastore)
	}
	networks := map[string]types.GuestNicInfo{}
	for _, n := range vm.Guest.Net {
		networks[n.Network] = n
	}
	wantNets := []string{"VM Network"}
	if dvpg != "" {
		wantNets = append(wantNets, dvpg)
	}
	if len(vm.Guest.Net) != len(wantNets) {
		t.Errorf("%s: adapters %+v, want on %v", vm.Name, vm.Guest.Net, wantNets)
	}
	for _, name := range wantNets {
		n, ok := networks[name]
		if !ok || n.IpConfig == nil || len(n.IpConfig.IpAddress) != 2 ||
			strings.Contains(n.IpConfig.IpAddress[0].IpAddress, ":") || !strings.Contains(n.IpConfig.IpAddress[1].IpAddress, ":") {
			t.Errorf("%s: adapter on %q lacks an IPv4 and an IPv6 address: %+v", vm.Name, name, n)
		}
	}
	return vm
}

func TestVCenterInventory(t *testing.T) {
	m := simulator.VPX()
	m.ClusterHost = 2
	m.Machine = 6
	c, done := served(t, m)
	defer done()
	hosts := hostsOf(t, c)
	if len(hosts) != 3 {
		t.Fatalf("%d hosts", len(hosts))
	}

	placement := map[string]string{} // VM name -> host name
	for _, h := range hosts {
		net := h.Config.Network
		if len(net.Vswitch) == 0 || len(net.Vswitch[0].Portgroup) == 0 || len(net.Vswitch[0].Pnic) == 0 ||
			len(net.Portgroup) == 0 || net.Portgroup[0].Spec.Name == "" || len(net.Pnic) < 2 || net.Pnic[0].Mac == "" {
			t.Errorf("%s: standard switch data incomplete", h.Name)
		}
		if len(net.ProxySwitch) != 1 || net.ProxySwitch[0].DvsName != "DVS0" ||
			fmt.Sprint(net.ProxySwitch[0].Pnic) != "["+dvsUplinkNic+"]" || len(net.ProxySwitch[0].UplinkPort) != 2 {
			t.Errorf("%s: proxy switches %+v", h.Name, net.ProxySwitch)
		}
		if h.Runtime.ConnectionState != types.HostSystemConnectionStateConnected {
			t.Errorf("%s: connection state %q", h.Name, h.Runtime.ConnectionState)
		}

		var pgs []mo.DistributedVirtualPortgroup
		var dvRefs []types.ManagedObjectReference
		for _, r := range h.Network {
			if r.Type == "DistributedVirtualPortgroup" {
				dvRefs = append(dvRefs, r)
			}
		}
		retrieve(t, c, dvRefs, []string{"name", "config", "key", "tag"}, &pgs)
		uplinks, regular := 0, ""
		for _, pg := range pgs {
			if len(pg.Tag) == 1 && strings.Contains(pg.Tag[0].Key, "UPLINK") {
				uplinks++
			} else if len(pg.Tag) == 0 && pg.Config.Key != "" {
				regular = pg.Config.Name
			}
		}
		if uplinks != 1 || regular == "" {
			t.Errorf("%s: %d uplink port groups, regular %q", h.Name, uplinks, regular)
		}

		var dss []mo.Datastore
		retrieve(t, c, h.Datastore, []string{"summary", "info"}, &dss)
		kinds := map[string]mo.Datastore{}
		for _, ds := range dss {
			kinds[ds.Summary.Type] = ds
		}
		vmfs, ok := kinds["VMFS"].Info.(*types.VmfsDatastoreInfo)
		if !ok || vmfs.Vmfs.Uuid == "" || len(vmfs.Vmfs.Extent) != 2 || vmfs.Vmfs.Extent[1].DiskName == "" ||
			vmfs.Vmfs.Extent[1].Partition != 3 {
			t.Errorf("%s: VMFS datastore %+v", h.Name, kinds["VMFS"].Info)
		}
		if s := kinds["VMFS"].Summary.MultipleHostAccess; s == nil || !*s {
			t.Errorf("%s: shared VMFS datastore without multipleHostAccess", h.Name)
		}
		if _, ok := kinds["NFS"].Info.(*types.NasDatastoreInfo); !ok || len(dss) != 2 {
			t.Errorf("%s: datastores %v, want a VMFS and an NFS one", h.Name, h.Datastore)
		}

		checkShowcase(t, c, h, regular)
		placement = placed(t, c, h, placement)
	}

	// The cluster: HA, DRS, DPM, EVC, and a nested host folder below the datacenter.
	var clusters []mo.ClusterComputeResource
	clusterRef := *hosts[0].Parent
	retrieve(t, c, []types.ManagedObjectReference{clusterRef},
		[]string{"name", "parent", "summary", "configuration", "configurationEx", "host", "datastore"}, &clusters)
	cl := clusters[0]
	das := cl.Configuration.DasConfig
	if das.Enabled == nil || !*das.Enabled || das.HostMonitoring != "enabled" || das.VmMonitoring == "" || das.FailoverLevel != 1 {
		t.Errorf("HA settings %+v", das)
	}
	ex := cl.ConfigurationEx.(*types.ClusterConfigInfoEx)
	if ex.DrsConfig.Enabled == nil || !*ex.DrsConfig.Enabled || ex.DrsConfig.DefaultVmBehavior == "" ||
		ex.DrsConfig.VmotionRate != 3 || ex.DpmConfigInfo == nil || ex.DpmConfigInfo.Enabled == nil || !*ex.DpmConfigInfo.Enabled {
		t.Errorf("DRS/DPM settings %+v %+v", ex.DrsConfig, ex.DpmConfigInfo)
	}
	sum := cl.Summary.(*types.ClusterComputeResourceSummary)
	if sum.CurrentEVCModeKey != evcModeKey || sum.NumVmotions != 7 || len(cl.Host) != 2 || len(cl.Datastore) != 2 {
		t.Errorf("summary EVC %q vMotions %d hosts %d datastores %v", sum.CurrentEVCModeKey, sum.NumVmotions,
			len(cl.Host), cl.Datastore)
	}
	chain := []string{}
	for r := cl.Parent; r != nil && r.Type != "Datacenter"; {
		var f []mo.Folder
		retrieve(t, c, []types.ManagedObjectReference{*r}, []string{"name", "parent"}, &f)
		chain = append(chain, f[0].Name)
		r = f[0].Parent
	}
	if fmt.Sprint(chain) != "[Production host]" {
		t.Errorf("folders from the cluster to its datacenter: %v", chain)
	}

	// The same flags place every VM, and so each host's showcase VM, on the same host in a second
	// run.
	first := fmt.Sprint(placement)
	done()
	m2 := simulator.VPX()
	m2.ClusterHost = 2
	m2.Machine = 6
	c2, done2 := served(t, m2)
	defer done2()
	again := map[string]string{}
	for _, h := range hostsOf(t, c2) {
		again = placed(t, c2, h, again)
	}
	if fmt.Sprint(again) != first {
		t.Errorf("VM placement differs between runs: %v then %v", first, again)
	}
}

// placed records the host of each of h's VMs in placement.
func placed(t *testing.T, c *govmomi.Client, h mo.HostSystem, placement map[string]string) map[string]string {
	t.Helper()
	var vms []mo.VirtualMachine
	retrieve(t, c, h.Vm, []string{"name"}, &vms)
	for _, vm := range vms {
		placement[vm.Name] = h.Name
	}
	return placement
}

func TestStandaloneHostInventory(t *testing.T) {
	c, done := served(t, simulator.ESX())
	defer done()
	hosts := hostsOf(t, c)
	if len(hosts) != 1 {
		t.Fatalf("%d hosts", len(hosts))
	}
	h := hosts[0]
	if len(h.Config.Network.ProxySwitch) != 0 {
		t.Errorf("stand-alone host has proxy switches %+v", h.Config.Network.ProxySwitch)
	}
	var dss []mo.Datastore
	retrieve(t, c, h.Datastore, []string{"summary", "info"}, &dss)
	for _, ds := range dss {
		if ds.Summary.Type == "VMFS" && ds.Summary.MultipleHostAccess != nil && *ds.Summary.MultipleHostAccess {
			t.Errorf("unshared VMFS datastore %s has multipleHostAccess", ds.Summary.Name)
		}
	}
	checkShowcase(t, c, h, "")
}

// 400 VMs on one host (a benchmark's size): the enrichment stays fast and every guest gets valid,
// distinct addresses.
func TestManyMachinesOnOneHost(t *testing.T) {
	m := simulator.ESX()
	m.Machine = 400
	if err := createModel(m); err != nil {
		t.Fatal(err)
	}
	defer m.Remove()
	start := time.Now()
	enrich("127.0.20.")
	if d := time.Since(start); d > 20*time.Second {
		t.Errorf("enrichment of 400 VMs took %v", d)
	}
	vms := sortedEntities("VirtualMachine")
	if len(vms) != 400 {
		t.Fatalf("%d VMs", len(vms))
	}
	snapshots := 0
	seen := map[string]bool{}
	for _, e := range vms {
		vm := e.(*simulator.VirtualMachine)
		if vm.Guest == nil || len(vm.Guest.Net) == 0 || vm.Guest.Net[0].IpConfig == nil {
			t.Fatalf("%s has no guest network", vm.Name)
		}
		nic := vm.Guest.Net[0]
		if _, err := net.ParseMAC(nic.MacAddress); err != nil || seen[nic.MacAddress] {
			t.Errorf("%s: MAC address %q invalid or repeated", vm.Name, nic.MacAddress)
		}
		seen[nic.MacAddress] = true
		if vm.Guest.IpAddress != nic.IpAddress[0] {
			t.Errorf("%s: guest address %q is not its adapter's first", vm.Name, vm.Guest.IpAddress)
		}
		for _, a := range nic.IpAddress {
			if net.ParseIP(a) == nil || seen[a] {
				t.Errorf("%s: address %q invalid or repeated", vm.Name, a)
			}
			seen[a] = true
		}
		if vm.Snapshot != nil {
			snapshots++
		}
	}
	if snapshots != 1 {
		t.Errorf("%d VMs with snapshots, want the one showcase VM", snapshots)
	}
}

func TestCallCounter(t *testing.T) {
	c := &control{known: map[string]bool{}, revoked: map[string]bool{}, loggedOut: map[string]bool{}}
	sdk := wrapSDK(c, http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {}))
	mux := http.NewServeMux()
	mux.Handle("/sdk", sdk)
	mux.HandleFunc("/control/", controlHandler(c))
	s := httptest.NewServer(mux)
	defer s.Close()

	call := func(body string) {
		resp, err := http.Post(s.URL+"/sdk", "text/xml", strings.NewReader(body))
		if err != nil {
			t.Fatal(err)
		}
		resp.Body.Close()
	}
	type counts struct {
		Total   int            `json:"total"`
		Methods map[string]int `json:"methods"`
	}
	get := func() counts {
		resp, err := http.Get(s.URL + "/control/calls")
		if err != nil {
			t.Fatal(err)
		}
		defer resp.Body.Close()
		var out counts
		if err := json.NewDecoder(resp.Body).Decode(&out); err != nil {
			t.Fatal(err)
		}
		return out
	}
	envelope := func(prefix, method string) string {
		return fmt.Sprintf(`<?xml version="1.0"?><%[1]sEnvelope xmlns:soapenv="x"><%[1]sBody>`+
			"\n  <%[2]s xmlns=\"urn:vim25\"><_this>x</_this></%[2]s></%[1]sBody></%[1]sEnvelope>", prefix, method)
	}
	call(envelope("soapenv:", "RetrievePropertiesEx"))
	call(envelope("", "RetrievePropertiesEx"))
	call(envelope("s:", "CreateContainerView"))
	call("not soap")
	got := get()
	if got.Total != 4 || got.Methods["RetrievePropertiesEx"] != 2 || got.Methods["CreateContainerView"] != 1 ||
		got.Methods["unknown"] != 1 {
		t.Errorf("counts %+v", got)
	}
	resp, err := http.Post(s.URL+"/control/calls/reset", "", nil)
	if err != nil || resp.StatusCode != http.StatusOK {
		t.Fatalf("reset: %v %v", err, resp)
	}
	resp.Body.Close()
	call(envelope("soapenv:", "Logout"))
	if got := get(); got.Total != 1 || len(got.Methods) != 1 || got.Methods["Logout"] != 1 {
		t.Errorf("counts after reset %+v", got)
	}
}

// SOAP requests are counted in flight at their server from arrival to answer; the most at once
// at one server is kept until a reset, which starts it again from the requests in flight then.
func TestCallCounterTracksRequestsInFlight(t *testing.T) {
	var cc callCounter
	release := make(chan struct{})
	arrived := make(chan struct{}, 3)
	s := httptest.NewServer(cc.track(http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		arrived <- struct{}{}
		<-release
	})))
	defer s.Close()
	done := make(chan struct{}, 3)
	for i := 0; i < 3; i++ {
		go func() {
			if resp, err := http.Post(s.URL+"/sdk", "text/xml", strings.NewReader("x")); err == nil {
				resp.Body.Close()
			}
			done <- struct{}{}
		}()
	}
	for i := 0; i < 3; i++ {
		<-arrived
	}
	cc.mu.Lock()
	if total, most, _ := cc.inFlightNow(); total != 3 || most != 3 || cc.maxInFlight != 3 {
		t.Errorf("while held: in flight %d (%d at one server), most %d", total, most, cc.maxInFlight)
	}
	cc.mu.Unlock()
	close(release)
	for i := 0; i < 3; i++ {
		<-done
	}
	if resp, err := http.Get(s.URL + "/sdk/vimServiceVersions.xml"); err == nil {
		resp.Body.Close() // a GET is not a SOAP request: not counted
	}
	var got struct {
		InFlight    int    `json:"inFlight"`
		MaxInFlight int    `json:"maxInFlight"`
		MaxServer   string `json:"maxInFlightServer"`
	}
	if err := json.Unmarshal(cc.json(), &got); err != nil || got.InFlight != 0 || got.MaxInFlight != 3 ||
		got.MaxServer != s.Listener.Addr().String() {
		t.Errorf("after the answers: %+v %v", got, err)
	}
	cc.reset()
	if err := json.Unmarshal(cc.json(), &got); err != nil || got.MaxInFlight != 0 {
		t.Errorf("after a reset: %+v %v", got, err)
	}
}
