package main

// Host inventory enrichment: VMFS and NFS datastores, distributed switch uplinks, cluster HA/DRS/DPM
// and EVC settings, and per host one showcase VM with two disks on two datastores, an adapter on a
// distributed port group and a two-level snapshot tree with snapshot files in its layout. Every
// value is derived from names and numbers, so runs with the same flags serve the same model.

import (
	"fmt"
	"sort"
	"strings"
	"time"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/types"
)

const (
	gib = int64(1) << 30
	mib = int64(1) << 20

	uplinkTag    = "SYSTEM/DVS.UPLINKPG"
	dvsUplinkNic = "key-vim.host.PhysicalNic-vmnic1"
	evcModeKey   = "intel-sandybridge"
	clusterGroup = "Production" // host folder the clusters are moved into
)

// Snapshot file sizes of snapshot number k (1..4, tree order): the memory state file (.vmsn) is
// k MiB, the delta disk descriptor 512 bytes and the delta extent k × 16 MiB.
func vmsnSize(k int) int64        { return int64(k) * mib }
func deltaExtentSize(k int) int64 { return int64(k) * 16 * mib }

const deltaDescriptorSize = 512

func ref(e mo.Entity) types.ManagedObjectReference { return e.Reference() }

// enrichInventory fills the model for the host inventory; hosts are in number order.
func enrichInventory(hosts []mo.Entity) {
	nfs := enrichDatastores()
	enrichDistributedSwitches(hosts)
	enrichClusters()
	enrichShowcaseVMs(hosts, nfs)
}

// enrichDatastores turns every datastore of the model into a VMFS volume on two extents (shared
// ones get multipleHostAccess) and adds beside each an NFS datastore "NFS_<i>" mounted on the
// same hosts. It answers the NFS datastore of each host.
func enrichDatastores() map[types.ManagedObjectReference]types.ManagedObjectReference {
	nfsOf := map[types.ManagedObjectReference]types.ManagedObjectReference{}
	// The simulator creates a datastore once per host under the same reference, so the object kept
	// lists the last host only: the hosts' own lists tell which hosts mount it.
	mountedOn := map[types.ManagedObjectReference][]*simulator.HostSystem{}
	for _, e := range sortedEntities("HostSystem") {
		h := e.(*simulator.HostSystem)
		for _, r := range h.Datastore {
			mountedOn[r] = append(mountedOn[r], h)
		}
	}
	dss := simulator.Map.All("Datastore")
	sort.Slice(dss, func(i, j int) bool { return dss[i].Reference().Value < dss[j].Reference().Value })
	for i, e := range dss {
		ds := e.(*simulator.Datastore)
		info := *ds.Info.GetDatastoreInfo()
		capacity := ds.Summary.Capacity
		uuid := fmt.Sprintf("5f3c%04x-0000a0b1-c2d3-000c29%06x", i, i)
		ds.Info = &types.VmfsDatastoreInfo{DatastoreInfo: info, MaxPhysicalRDMFileSize: 62 * gib,
			MaxVirtualRDMFileSize: 62 * gib, Vmfs: &types.HostVmfsVolume{
				HostFileSystemVolume: types.HostFileSystemVolume{Type: "VMFS", Name: ds.Name, Capacity: capacity},
				BlockSizeMb:          1, MajorVersion: 6, Version: "6.82", Uuid: uuid,
				Extent: []types.HostScsiDiskPartition{
					{DiskName: fmt.Sprintf("naa.6000c29%02x0000000000000000000001", i), Partition: 1},
					{DiskName: fmt.Sprintf("naa.6000c29%02x0000000000000000000002", i), Partition: 3},
				}}}
		ds.Summary.Type = "VMFS"
		hosts := mountedOn[ds.Self]
		if len(hosts) > 1 {
			ds.Summary.MultipleHostAccess = types.NewBool(true)
		}

		nas := &simulator.Datastore{}
		nas.Self = types.ManagedObjectReference{Type: "Datastore", Value: fmt.Sprintf("datastore-nfs-%d", i)}
		nas.Name = fmt.Sprintf("NFS_%d", i)
		nas.Parent = ds.Parent
		nasInfo := info
		nasInfo.Name = nas.Name
		nasInfo.Url = "ds:///vmfs/volumes/" + nas.Self.Value + "/"
		nas.Info = &types.NasDatastoreInfo{DatastoreInfo: nasInfo, Nas: &types.HostNasVolume{
			HostFileSystemVolume: types.HostFileSystemVolume{Type: "NFS", Name: nas.Name, Capacity: 500 * gib},
			RemoteHost:           "nfs.example.test", RemotePath: fmt.Sprintf("/export/vol%d", i)}}
		nas.Summary = types.DatastoreSummary{Datastore: &nas.Self, Name: nas.Name, Url: nasInfo.Url,
			Capacity: 500 * gib, FreeSpace: 320 * gib, Uncommitted: 40 * gib, Accessible: true,
			MultipleHostAccess: types.NewBool(len(hosts) > 1), Type: "NFS", MaintenanceMode: "normal"}
		nas.Capability = ds.Capability
		nas.Browser = ds.Browser
		for _, h := range hosts {
			nas.Host = append(nas.Host, types.DatastoreHostMount{Key: h.Self, MountInfo: types.HostMountInfo{
				Path: "/vmfs/volumes/" + nas.Self.Value, AccessMode: string(types.HostMountModeReadWrite),
				Mounted: types.NewBool(true), Accessible: types.NewBool(true)}})
		}
		simulator.Map.Put(nas)
		if ds.Parent != nil {
			if f, ok := simulator.Map.Get(*ds.Parent).(*simulator.Folder); ok {
				f.ChildEntity = append(append([]types.ManagedObjectReference(nil), f.ChildEntity...), nas.Self)
			}
		}
		for _, h := range hosts {
			h.Datastore = append(append([]types.ManagedObjectReference(nil), h.Datastore...), nas.Self)
			nfsOf[h.Self] = nas.Self
			if h.Parent != nil {
				addComputeDatastore(*h.Parent, nas.Self)
			}
		}
	}
	return nfsOf
}

// addComputeDatastore lists ds among the datastores of a host's compute resource or cluster.
func addComputeDatastore(parent, ds types.ManagedObjectReference) {
	var list *[]types.ManagedObjectReference
	switch cr := simulator.Map.Get(parent).(type) {
	case *simulator.ClusterComputeResource:
		list = &cr.Datastore
	case *mo.ComputeResource:
		list = &cr.Datastore
	default:
		return
	}
	for _, r := range *list {
		if r == ds {
			return
		}
	}
	*list = append(append([]types.ManagedObjectReference(nil), *list...), ds)
}

// enrichDistributedSwitches tags each switch's uplink port group and gives every member host a
// proxy switch entry (uplink vmnic1, two uplink ports numbered after the host).
func enrichDistributedSwitches(hosts []mo.Entity) {
	number := map[types.ManagedObjectReference]int{}
	for i, h := range hosts {
		number[ref(h)] = 11 + i
	}
	proxies := map[types.ManagedObjectReference][]types.HostProxySwitch{}
	for _, e := range append(sortedEntities("DistributedVirtualSwitch"), sortedEntities("VmwareDistributedVirtualSwitch")...) {
		dvs := e.(*simulator.DistributedVirtualSwitch)
		for _, pgRef := range dvs.Portgroup {
			if pg, ok := simulator.Map.Get(pgRef).(*simulator.DistributedVirtualPortgroup); ok &&
				strings.Contains(pg.Name, "-DVUplinks") {
				pg.Tag = []types.Tag{{Key: uplinkTag}}
			}
		}
		for _, hRef := range dvs.Summary.HostMember {
			n := number[hRef]
			proxies[hRef] = append(proxies[hRef], types.HostProxySwitch{
				DvsUuid: dvs.Uuid, DvsName: dvs.Name, Key: dvs.Uuid, NumPorts: 512, NumPortsAvailable: 500,
				UplinkPort: []types.KeyValue{{Key: fmt.Sprintf("%d0", n), Value: "uplink1"},
					{Key: fmt.Sprintf("%d1", n), Value: "uplink2"}},
				Mtu: 1500, Pnic: []string{dvsUplinkNic},
			})
		}
	}
	for _, e := range hosts {
		h := e.(*simulator.HostSystem)
		if h.Config == nil || h.Config.Network == nil || len(proxies[h.Self]) == 0 {
			continue
		}
		cfg := *h.Config
		n := *cfg.Network
		n.ProxySwitch = proxies[h.Self]
		cfg.Network = &n
		h.Config = &cfg
	}
}

// enrichClusters gives every cluster HA, DRS, DPM and EVC settings and moves it into a host
// folder "Production" inside its datacenter's host folder.
func enrichClusters() {
	for i, e := range sortedEntities("ClusterComputeResource") {
		c := e.(*simulator.ClusterComputeResource)
		das := types.ClusterDasConfigInfo{Enabled: types.NewBool(true), HostMonitoring: "enabled",
			VmMonitoring: "vmMonitoringOnly", FailoverLevel: 1}
		drs := types.ClusterDrsConfigInfo{Enabled: types.NewBool(true),
			DefaultVmBehavior: types.DrsBehaviorFullyAutomated, VmotionRate: 3}
		c.Configuration.DasConfig = das
		c.Configuration.DrsConfig = drs
		ex := &types.ClusterConfigInfoEx{}
		if old, ok := c.ConfigurationEx.(*types.ClusterConfigInfoEx); ok {
			*ex = *old
		}
		ex.DasConfig = das
		ex.DrsConfig = drs
		ex.DpmConfigInfo = &types.ClusterDpmConfigInfo{Enabled: types.NewBool(true),
			DefaultDpmBehavior: types.DpmBehaviorAutomated}
		c.ConfigurationEx = ex
		sum := &types.ClusterComputeResourceSummary{}
		if old, ok := c.Summary.(*types.ClusterComputeResourceSummary); ok {
			*sum = *old
		}
		sum.CurrentEVCModeKey = evcModeKey
		sum.NumVmotions = int32(7 + i)
		c.Summary = sum
		nestCluster(c)
	}
}

// nestCluster moves the cluster from its host folder into that folder's "Production" subfolder.
func nestCluster(c *simulator.ClusterComputeResource) {
	if c.Parent == nil {
		return
	}
	parent, ok := simulator.Map.Get(*c.Parent).(*simulator.Folder)
	if !ok {
		return
	}
	var group *simulator.Folder
	for _, r := range parent.ChildEntity {
		if f, ok := simulator.Map.Get(r).(*simulator.Folder); ok && f.Name == clusterGroup {
			group = f
		}
	}
	if group == nil {
		group = &simulator.Folder{}
		group.Self = types.ManagedObjectReference{Type: "Folder", Value: "group-" + parent.Self.Value + "-prod"}
		group.Name = clusterGroup
		group.Parent = &parent.Self
		group.ChildType = append([]string(nil), parent.ChildType...)
		simulator.Map.Put(group)
		parent.ChildEntity = append(append([]types.ManagedObjectReference(nil), parent.ChildEntity...), group.Self)
	}
	var kept []types.ManagedObjectReference
	for _, r := range parent.ChildEntity {
		if r != c.Self {
			kept = append(kept, r)
		}
	}
	parent.ChildEntity = kept
	group.ChildEntity = append(append([]types.ManagedObjectReference(nil), group.ChildEntity...), c.Self)
	c.Parent = &group.Self
}

// enrichShowcaseVMs picks the first VM (by name) of every host and gives it two guest file
// systems, a second virtual disk on the host's NFS datastore, an adapter on the first regular
// distributed port group of the host (when it has one) and a snapshot tree.
func enrichShowcaseVMs(hosts []mo.Entity, nfsOf map[types.ManagedObjectReference]types.ManagedObjectReference) {
	first := map[types.ManagedObjectReference]*simulator.VirtualMachine{}
	for _, e := range sortedEntities("VirtualMachine") {
		vm := e.(*simulator.VirtualMachine)
		if vm.Runtime.Host != nil && first[*vm.Runtime.Host] == nil {
			first[*vm.Runtime.Host] = vm
		}
	}
	for i, e := range hosts {
		h := e.(*simulator.HostSystem)
		vm := first[h.Self]
		if vm == nil {
			continue
		}
		n := 11 + i
		nfs, hasNFS := nfsOf[h.Self]
		showcaseDisks(vm, nfs, hasNFS)
		if pg := regularDVPortgroup(h); pg != "" && vm.Guest != nil {
			g := *vm.Guest
			g.Net = append(append([]types.GuestNicInfo(nil), g.Net...), guestNic(pg,
				fmt.Sprintf("00:50:56:01:00:%02x", n), fmt.Sprintf("127.0.40.%d", n), fmt.Sprintf("fd00::40:%d", n), 4001))
			vm.Guest = &g
		}
		addSnapshots(vm)
	}
}

// guestNic is a connected guest adapter with one IPv4 (/24) and one IPv6 (/64) address.
func guestNic(network, mac, ipv4, ipv6 string, device int32) types.GuestNicInfo {
	return types.GuestNicInfo{Network: network, MacAddress: mac, Connected: true, DeviceConfigId: device,
		IpAddress: []string{ipv4, ipv6},
		IpConfig: &types.NetIpConfigInfo{IpAddress: []types.NetIpConfigInfoIpAddress{
			{IpAddress: ipv4, PrefixLength: 24, Origin: "dhcp", State: "preferred"},
			{IpAddress: ipv6, PrefixLength: 64, Origin: "linklayer", State: "preferred"}}}}
}

// regularDVPortgroup is the name of the host's first distributed port group that is not an
// uplink port group, or "".
func regularDVPortgroup(h *simulator.HostSystem) string {
	for _, r := range h.Network {
		if pg, ok := simulator.Map.Get(r).(*simulator.DistributedVirtualPortgroup); ok && len(pg.Tag) == 0 &&
			!strings.Contains(pg.Name, "-DVUplinks") {
			return pg.Name
		}
	}
	return ""
}

// showcaseDisks: file systems of 60 GiB (20 free) and 40 GiB (20 free), virtual disks of 60 GiB
// and 80 GiB, the second on the NFS datastore.
func showcaseDisks(vm *simulator.VirtualMachine, nfs types.ManagedObjectReference, hasNFS bool) {
	if vm.Guest != nil {
		g := *vm.Guest
		g.Disk = []types.GuestDiskInfo{
			{DiskPath: "/", Capacity: 60 * gib, FreeSpace: 20 * gib, FilesystemType: "ext4"},
			{DiskPath: "/data", Capacity: 40 * gib, FreeSpace: 20 * gib, FilesystemType: "xfs"},
		}
		vm.Guest = &g
	}
	if vm.Config == nil {
		return
	}
	cfg := *vm.Config
	devices := append([]types.BaseVirtualDevice(nil), cfg.Hardware.Device...)
	var second *types.VirtualDisk
	for j, d := range devices {
		disk, ok := d.(*types.VirtualDisk)
		if !ok {
			continue
		}
		c := *disk
		c.CapacityInBytes = 60 * gib
		c.CapacityInKB = c.CapacityInBytes / 1024
		devices[j] = &c
		if second == nil && hasNFS {
			s := c
			s.Key = c.Key + 1
			un := int32(1)
			s.UnitNumber = &un
			s.CapacityInBytes = 80 * gib
			s.CapacityInKB = s.CapacityInBytes / 1024
			nfsName := simulator.Map.Get(nfs).(*simulator.Datastore).Name
			s.Backing = &types.VirtualDiskFlatVer2BackingInfo{
				VirtualDeviceFileBackingInfo: types.VirtualDeviceFileBackingInfo{
					FileName: fmt.Sprintf("[%s] %s/%s_1.vmdk", nfsName, vm.Name, vm.Name), Datastore: &nfs},
				DiskMode: string(types.VirtualDiskModePersistent), ThinProvisioned: types.NewBool(true)}
			second = &s
		}
	}
	if second != nil {
		devices = append(devices, second)
		vm.Datastore = append(append([]types.ManagedObjectReference(nil), vm.Datastore...), nfs)
		ds := simulator.Map.Get(nfs).(*simulator.Datastore)
		ds.Vm = append(append([]types.ManagedObjectReference(nil), ds.Vm...), vm.Self)
	}
	cfg.Hardware.Device = devices
	vm.Config = &cfg
}

// snapshotPlan is the tree every showcase VM gets: a root with two children, the first of which
// has a child. Numbers are the snapshot ids, in tree order.
type snapshotPlan struct {
	id          int
	name, descr string
	state       types.VirtualMachinePowerState
	quiesced    bool
	replay      bool
	children    []snapshotPlan
}

var showcaseSnapshots = snapshotPlan{1, "Base install", "Operating system installed", types.VirtualMachinePowerStatePoweredOff, false, false,
	[]snapshotPlan{
		{2, "Before upgrade", "Application 1.0", types.VirtualMachinePowerStatePoweredOn, true, false,
			[]snapshotPlan{{3, "After upgrade", "Application 2.0", types.VirtualMachinePowerStatePoweredOn, true, true, nil}}},
		{4, "Test run", "", types.VirtualMachinePowerStateSuspended, false, false, nil},
	}}

var snapshotEpoch = time.Date(2026, 1, 5, 8, 0, 0, 0, time.UTC)

// addSnapshots gives vm the snapshot tree of showcaseSnapshots, registers its snapshot objects and
// lists its files in layoutEx: per snapshot a .vmsn data file and a delta disk (descriptor and
// extent) whose chain runs from the base disk through the deltas of its ancestors.
func addSnapshots(vm *simulator.VirtualMachine) {
	layout := types.VirtualMachineFileLayoutEx{}
	if vm.LayoutEx != nil {
		layout = *vm.LayoutEx
	}
	files := append([]types.VirtualMachineFileLayoutExFileInfo(nil), layout.File...)
	next := int32(0)
	for _, f := range files {
		if f.Key >= next {
			next = f.Key + 1
		}
	}
	dir := fmt.Sprintf("[LocalDS_0] %s/", vm.Name)
	if vm.Config != nil {
		if p := vm.Config.Files.VmPathName; p != "" {
			dir = p[:strings.LastIndex(p, "/")+1]
		}
	}
	addFile := func(name, kind string, size int64) int32 {
		key := next
		next++
		files = append(files, types.VirtualMachineFileLayoutExFileInfo{Key: key, Name: dir + name, Type: kind,
			Size: size, UniqueSize: size, Accessible: types.NewBool(true)})
		return key
	}
	diskKey := int32(2000)
	if vm.Config != nil {
		for _, d := range vm.Config.Hardware.Device {
			if disk, ok := d.(*types.VirtualDisk); ok {
				diskKey = disk.Key
				break
			}
		}
	}
	base := types.VirtualMachineFileLayoutExDiskUnit{FileKey: []int32{
		addFile(vm.Name+".vmdk", string(types.VirtualMachineFileLayoutExFileTypeDiskDescriptor), 560),
		addFile(vm.Name+"-flat.vmdk", string(types.VirtualMachineFileLayoutExFileTypeDiskExtent), 2*gib),
	}}

	var snaps []types.VirtualMachineFileLayoutExSnapshotLayout
	var current types.ManagedObjectReference
	var build func(p snapshotPlan, chain []types.VirtualMachineFileLayoutExDiskUnit) types.VirtualMachineSnapshotTree
	build = func(p snapshotPlan, chain []types.VirtualMachineFileLayoutExDiskUnit) types.VirtualMachineSnapshotTree {
		self := types.ManagedObjectReference{Type: "VirtualMachineSnapshot",
			Value: fmt.Sprintf("snapshot-%s-%d", vm.Self.Value, p.id)}
		data := addFile(fmt.Sprintf("%s-Snapshot%d.vmsn", vm.Name, p.id),
			string(types.VirtualMachineFileLayoutExFileTypeSnapshotData), vmsnSize(p.id))
		delta := types.VirtualMachineFileLayoutExDiskUnit{FileKey: []int32{
			addFile(fmt.Sprintf("%s-%06d.vmdk", vm.Name, p.id),
				string(types.VirtualMachineFileLayoutExFileTypeDiskDescriptor), deltaDescriptorSize),
			addFile(fmt.Sprintf("%s-%06d-delta.vmdk", vm.Name, p.id),
				string(types.VirtualMachineFileLayoutExFileTypeDiskExtent), deltaExtentSize(p.id)),
		}}
		own := append(append([]types.VirtualMachineFileLayoutExDiskUnit(nil), chain...), delta)
		snaps = append(snaps, types.VirtualMachineFileLayoutExSnapshotLayout{Key: self, DataKey: data,
			Disk: []types.VirtualMachineFileLayoutExDiskLayout{{Key: diskKey, Chain: own}}})
		tree := types.VirtualMachineSnapshotTree{Snapshot: self, Vm: vm.Self, Name: p.name, Description: p.descr,
			Id: int32(p.id), CreateTime: snapshotEpoch.Add(time.Duration(p.id-1) * time.Hour), State: p.state,
			Quiesced: p.quiesced, ReplaySupported: types.NewBool(p.replay)}
		obj := &simulator.VirtualMachineSnapshot{}
		obj.Self = self
		obj.Vm = vm.Self
		for _, c := range p.children {
			child := build(c, own)
			tree.ChildSnapshotList = append(tree.ChildSnapshotList, child)
			obj.ChildSnapshot = append(obj.ChildSnapshot, child.Snapshot)
		}
		if vm.Config != nil {
			obj.Config = *vm.Config
		}
		simulator.Map.Put(obj)
		if p.id == 3 {
			current = self
		}
		return tree
	}
	root := build(showcaseSnapshots, []types.VirtualMachineFileLayoutExDiskUnit{base})
	layout.File = files
	layout.Snapshot = snaps
	vm.LayoutEx = &layout
	vm.Snapshot = &types.VirtualMachineSnapshotInfo{CurrentSnapshot: &current,
		RootSnapshotList: []types.VirtualMachineSnapshotTree{root}}
	vm.RootSnapshot = []types.ManagedObjectReference{root.Snapshot}
}
