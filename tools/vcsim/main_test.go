package main

import (
	"encoding/json"
	"fmt"
	"net/http"
	"net/http/httptest"
	"strings"
	"testing"
)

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
