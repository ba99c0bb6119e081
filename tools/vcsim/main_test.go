package main

import (
	"encoding/json"
	"fmt"
	"net"
	"net/http"
	"net/http/httptest"
	"strings"
	"testing"
	"time"

	"github.com/vmware/govmomi/simulator"
)

// 400 VMs on one host (a benchmark's size): the enrichment stays fast and every guest gets valid,
// distinct addresses.
func TestManyMachinesOnOneHost(t *testing.T) {
	m := simulator.ESX()
	m.Machine = 400
	if err := m.Create(); err != nil {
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
	seen := map[string]bool{}
	for _, e := range vms {
		vm := e.(*simulator.VirtualMachine)
		if vm.Guest == nil || len(vm.Guest.Net) == 0 {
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
