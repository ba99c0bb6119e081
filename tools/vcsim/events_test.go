package main

import (
	"context"
	"reflect"
	"testing"
	"time"

	"github.com/vmware/govmomi"
	"github.com/vmware/govmomi/event"
	"github.com/vmware/govmomi/object"
	"github.com/vmware/govmomi/property"
	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
)

// follower reads a host-scoped event history collector the way a client following events does:
// page size 1, a filter on "latestPage" in a property collector of its own and WaitForUpdatesEx.
// It keeps every event of every page change, repeats included, so that tests see duplicates.
type follower struct {
	pc      *property.Collector
	initial []types.BaseEvent
	events  chan types.BaseEvent
	errs    chan error
	cancel  func()
}

func follow(t *testing.T, c *govmomi.Client, host types.ManagedObjectReference, recursion types.EventFilterSpecRecursionOption) *follower {
	t.Helper()
	ctx := context.Background()
	hc, err := event.NewManager(c.Client).CreateCollectorForEvents(ctx, types.EventFilterSpec{
		Entity: &types.EventFilterSpecByEntity{Entity: host, Recursion: recursion}})
	if err != nil {
		t.Fatal(err)
	}
	if err := hc.SetPageSize(ctx, 1); err != nil {
		t.Fatal(err)
	}
	pc, err := property.DefaultCollector(c.Client).Create(ctx)
	if err != nil {
		t.Fatal(err)
	}
	err = pc.CreateFilter(ctx, types.CreateFilter{Spec: types.PropertyFilterSpec{
		ObjectSet: []types.ObjectSpec{{Obj: hc.Reference()}},
		PropSet:   []types.PropertySpec{{Type: "EventHistoryCollector", PathSet: []string{"latestPage"}}},
	}})
	if err != nil {
		t.Fatal(err)
	}
	pages := func(set *types.UpdateSet) (out []types.BaseEvent) {
		if set == nil {
			return nil
		}
		for _, fs := range set.FilterSet {
			for _, os := range fs.ObjectSet {
				for _, ch := range os.ChangeSet {
					if page, ok := ch.Val.(types.ArrayOfEvent); ok {
						out = append(out, page.Event...)
					}
				}
			}
		}
		return out
	}
	first, err := pc.WaitForUpdates(ctx, "")
	if err != nil {
		t.Fatal(err)
	}
	f := &follower{pc: pc, initial: pages(first), events: make(chan types.BaseEvent, 100), errs: make(chan error, 1)}
	wctx, cancel := context.WithCancel(ctx)
	done := make(chan struct{})
	f.cancel = func() {
		cancel()
		_ = pc.CancelWaitForUpdates(context.Background())
		<-done
		_ = pc.Destroy(context.Background())
		_ = hc.Destroy(context.Background())
	}
	go func() {
		defer close(done)
		version := first.Version
		for {
			set, err := pc.WaitForUpdates(wctx, version)
			if err != nil {
				f.errs <- err
				return
			}
			if set != nil {
				version = set.Version
			}
			for _, e := range pages(set) {
				f.events <- e
			}
		}
	}()
	return f
}

// collect takes events until none has come for a second.
func (f *follower) collect() []types.BaseEvent {
	var out []types.BaseEvent
	for {
		select {
		case e := <-f.events:
			out = append(out, e)
		case <-time.After(time.Second):
			return out
		}
	}
}

func typeNames(events []types.BaseEvent) []string {
	var out []string
	for _, e := range events {
		out = append(out, reflect.TypeOf(e).Elem().Name())
	}
	return out
}

// finished gives a function that waits for a task and fails the test on an error.
func finished(t *testing.T) func(*object.Task, error) {
	return func(task *object.Task, err error) {
		t.Helper()
		if err == nil {
			err = task.Wait(context.Background())
		}
		if err != nil {
			t.Fatal(err)
		}
	}
}

// vmsOf lists the simulator's VMs on a host, in name order.
func vmsOf(host types.ManagedObjectReference) []*simulator.VirtualMachine {
	var out []*simulator.VirtualMachine
	for _, e := range sortedEntities("VirtualMachine") {
		vm := e.(*simulator.VirtualMachine)
		if *vm.Runtime.Host == host {
			out = append(out, vm)
		}
	}
	return out
}

// TestHostEventsFollowed runs every VM operation the change listener reacts to on one host while
// a VM of another host changes too, and checks that a follower of the first host sees each event
// once, in order, with the host and VM references, whichever recursion it asks for.
func TestHostEventsFollowed(t *testing.T) {
	for _, recursion := range []types.EventFilterSpecRecursionOption{
		types.EventFilterSpecRecursionOptionSelf, types.EventFilterSpecRecursionOptionAll} {
		t.Run(string(recursion), func(t *testing.T) {
			m := simulator.VPX()
			m.Host = 1
			m.ClusterHost = 2
			c, stop := served(t, m)
			defer stop()
			ctx := context.Background()
			cluster := simulator.Map.Any("ClusterComputeResource").(*simulator.ClusterComputeResource)
			hostA, hostB := cluster.Host[0], cluster.Host[1]
			var vmA, vmB *simulator.VirtualMachine
			if vms := vmsOf(hostA); len(vms) > 0 {
				vmA = vms[0]
			}
			if vms := vmsOf(hostB); len(vms) > 0 {
				vmB = vms[0]
			}
			if vmA == nil || vmB == nil {
				t.Fatalf("both cluster hosts need a VM: %v %v", vmsOf(hostA), vmsOf(hostB))
			}
			must := finished(t)
			a := object.NewVirtualMachine(c.Client, vmA.Self)
			b := object.NewVirtualMachine(c.Client, vmB.Self)

			// Older events of the host fill the collector's first page of 10; page size 1 keeps
			// only the newest of them.
			must(a.PowerOff(ctx))
			must(a.PowerOn(ctx))
			f := follow(t, c, hostA, recursion)
			defer f.cancel()
			if got := typeNames(f.initial); !reflect.DeepEqual(got, []string{"VmPoweredOnEvent"}) {
				t.Fatalf("initial page %v, want the newest event only", got)
			}

			must(a.PowerOff(ctx))
			must(b.PowerOff(ctx))
			must(a.PowerOn(ctx))
			must(a.Suspend(ctx))
			must(a.PowerOn(ctx))
			oldName := vmA.Name
			must(a.Rename(ctx, "renamed-vm"))
			devices, err := a.Device(ctx) // over SOAP: a copy, not the simulator's own objects
			if err != nil {
				t.Fatal(err)
			}
			nics := devices.SelectByType((*types.VirtualEthernetCard)(nil))
			if len(nics) == 0 {
				t.Fatal("VM without network adapter")
			}
			nic := nics[0].(types.BaseVirtualEthernetCard).GetVirtualEthernetCard()
			nic.AddressType = string(types.VirtualEthernetCardMacTypeManual)
			nic.MacAddress = "00:50:56:3f:00:01"
			must(a.Reconfigure(ctx, types.VirtualMachineConfigSpec{DeviceChange: []types.BaseVirtualDeviceConfigSpec{
				&types.VirtualDeviceConfigSpec{Operation: types.VirtualDeviceConfigSpecOperationEdit, Device: nics[0]}}}))
			if err := a.RebootGuest(ctx); err != nil {
				t.Fatal(err)
			}
			must(b.Rename(ctx, "other-renamed"))
			dc := simulator.Map.Any("Datacenter").(*simulator.Datacenter)
			task, err := object.NewFolder(c.Client, dc.VmFolder).CreateVM(ctx, types.VirtualMachineConfigSpec{
				Name: "created-vm", GuestId: "otherGuest64",
				Files: &types.VirtualMachineFileInfo{VmPathName: "[LocalDS_0]"}},
				object.NewResourcePool(c.Client, *cluster.ResourcePool), object.NewHostSystem(c.Client, hostA))
			if err != nil {
				t.Fatal(err)
			}
			info, err := task.WaitForResult(ctx, nil)
			if err != nil {
				t.Fatal(err)
			}
			created := object.NewVirtualMachine(c.Client, info.Result.(types.ManagedObjectReference))
			must(created.Destroy(ctx))

			got := f.collect()
			want := []string{
				"VmStoppingEvent", "VmPoweredOffEvent",
				"VmStartingEvent", "VmPoweredOnEvent",
				"VmSuspendingEvent", "VmSuspendedEvent",
				"VmResumingEvent", "VmPoweredOnEvent",
				"VmRenamedEvent",
				"VmReconfiguredEvent", "VmMacChangedEvent",
				"VmGuestRebootEvent",
				"VmBeingCreatedEvent", "VmInstanceUuidAssignedEvent", "VmUuidAssignedEvent", "VmCreatedEvent",
				"VmRemovedEvent",
			}
			if names := typeNames(got); !reflect.DeepEqual(names, want) {
				t.Fatalf("events\n got %v\nwant %v", names, want)
			}
			for i, e := range got {
				ev := e.GetEvent()
				wantVM := vmA.Self
				if i >= 12 {
					wantVM = created.Reference()
				}
				if ev.Host == nil || ev.Host.Host != hostA || ev.Vm == nil || ev.Vm.Vm != wantVM {
					t.Errorf("event %d %T: host %+v vm %+v, want %v and %v", i, e, ev.Host, ev.Vm, hostA, wantVM)
				}
				if i > 0 && ev.Key <= got[i-1].GetEvent().Key {
					t.Errorf("event %d key %d after %d", i, ev.Key, got[i-1].GetEvent().Key)
				}
			}
			if renamed := got[8].(*types.VmRenamedEvent); renamed.OldName != oldName || renamed.NewName != "renamed-vm" {
				t.Errorf("rename %q -> %q", renamed.OldName, renamed.NewName)
			}
			if mac := got[10].(*types.VmMacChangedEvent); mac.NewMac != "00:50:56:3f:00:01" || mac.OldMac == mac.NewMac {
				t.Errorf("MAC change %q -> %q", mac.OldMac, mac.NewMac)
			}
		})
	}
}

// TestRebootGuestNeedsPoweredOn: a guest reboot of a powered-off VM fails and posts nothing.
func TestRebootGuestNeedsPoweredOn(t *testing.T) {
	c, stop := served(t, simulator.ESX())
	defer stop()
	ctx := context.Background()
	host := simulator.Map.Any("HostSystem").Reference()
	vm := object.NewVirtualMachine(c.Client, vmsOf(host)[0].Self)
	finished(t)(vm.PowerOff(ctx))
	f := follow(t, c, host, types.EventFilterSpecRecursionOptionAll)
	defer f.cancel()
	err := vm.RebootGuest(ctx)
	if !soap.IsSoapFault(err) {
		t.Fatalf("reboot of a powered-off VM: %v", err)
	}
	if _, ok := soap.ToSoapFault(err).VimFault().(types.InvalidPowerState); !ok {
		t.Errorf("fault %#v, want InvalidPowerState", soap.ToSoapFault(err).VimFault())
	}
	if got := f.collect(); len(got) != 0 {
		t.Errorf("events %v after a refused reboot", typeNames(got))
	}
}

// TestCancelWaitForUpdates: a WaitForUpdatesEx without time-out returns with RequestCanceled once
// CancelWaitForUpdates is called on its property collector.
func TestCancelWaitForUpdates(t *testing.T) {
	c, stop := served(t, simulator.ESX())
	defer stop()
	f := follow(t, c, simulator.Map.Any("HostSystem").Reference(), types.EventFilterSpecRecursionOptionAll)
	defer f.cancel()
	// The wait may not have reached the server yet: cancel until it returns.
	deadline := time.After(15 * time.Second)
	for {
		if err := f.pc.CancelWaitForUpdates(context.Background()); err != nil {
			t.Fatal(err)
		}
		select {
		case err := <-f.errs:
			if !soap.IsSoapFault(err) {
				t.Fatalf("wait ended with %v", err)
			}
			if _, ok := soap.ToSoapFault(err).VimFault().(types.RequestCanceled); !ok {
				t.Fatalf("fault %#v, want RequestCanceled", soap.ToSoapFault(err).VimFault())
			}
			return
		case <-time.After(200 * time.Millisecond):
		case <-deadline:
			t.Fatal("WaitForUpdatesEx still blocked 15 s after CancelWaitForUpdates")
		}
	}
}

// TestCollectorCallsBesidePowerOperations: creating, resizing and destroying event collectors
// while power operations post events, through the /sdk wrapper, finishes (the simulator takes
// the event manager's and the collectors' locks in opposite orders for the two kinds of call).
func TestCollectorCallsBesidePowerOperations(t *testing.T) {
	m := simulator.ESX()
	if err := createModel(m); err != nil {
		t.Fatal(err)
	}
	defer m.Remove()
	s := m.Service.NewServer()
	defer s.Close()
	ctl := &control{known: map[string]bool{}, revoked: map[string]bool{}, loggedOut: map[string]bool{}}
	s.Server.Config.Handler = wrapSDK(ctl, s.Server.Config.Handler)
	c, err := govmomi.NewClient(context.Background(), s.URL, true)
	if err != nil {
		t.Fatal(err)
	}
	ctx := context.Background()
	host := simulator.Map.Any("HostSystem").Reference()
	vm := object.NewVirtualMachine(c.Client, vmsOf(host)[0].Self)
	errs := make(chan error, 2)
	go func() {
		for i := 0; i < 300; i++ {
			hc, err := event.NewManager(c.Client).CreateCollectorForEvents(ctx, types.EventFilterSpec{
				Entity: &types.EventFilterSpecByEntity{Entity: host, Recursion: types.EventFilterSpecRecursionOptionAll}})
			if err == nil {
				err = hc.SetPageSize(ctx, 1)
			}
			if err == nil {
				err = hc.Destroy(ctx)
			}
			if err != nil {
				errs <- err
				return
			}
		}
		errs <- nil
	}()
	go func() {
		for i := 0; i < 150; i++ {
			op := vm.PowerOff
			if i%2 == 1 {
				op = vm.PowerOn
			}
			task, err := op(ctx)
			if err == nil {
				err = task.Wait(ctx)
			}
			if err != nil {
				errs <- err
				return
			}
		}
		errs <- nil
	}()
	for i := 0; i < 2; i++ {
		select {
		case err := <-errs:
			if err != nil {
				t.Fatal(err)
			}
		case <-time.After(60 * time.Second):
			// The blocked requests would hold up closing the server: end here, with every stack.
			panic("collector calls and power operations still running after 60 s: deadlock")
		}
	}
}
